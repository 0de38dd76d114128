/*
 * Keeps the settings window's geometry between runs as one small JSON file. `save` writes it,
 * `load` reads it back, and `restore` decides against the current monitors whether it is still
 * usable. No failure reaches the caller as an error: loading gives none, saving gives up.
 */
#include <veltranquist_bridge/window_state.hpp>

#include <algorithm>
#include <limits>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::window_state {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::window_state";
constexpr std::string_view kFileName = "window-state.json";

std::optional<std::filesystem::path> state_path() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

// start + length, held at the largest signed 32-bit value instead of wrapping.
std::int64_t far_edge(std::int32_t start, std::uint32_t length) {
  // The sum is formed in 64 bits, so it cannot wrap before the cap: 2147483000 + 1000 gives
  // 2147483647.
  return std::min<std::int64_t>(std::int64_t{start} + length, std::numeric_limits<std::int32_t>::max());
}

}  // namespace

bool WorkArea::intersects(const WindowGeometry& g) const {
  // With an area from 0 to 1920, a window at x = 1920 is outside, while one at x = -700 and 800
  // wide reaches 100 and counts.
  return x < far_edge(g.x, g.width) && g.x < far_edge(x, width) && y < far_edge(g.y, g.height) &&
         g.y < far_edge(y, height);
}

std::optional<WindowGeometry> load() {
  auto path = state_path();
  if (!path) return std::nullopt;
  auto text = fsutil::read_optional(*path);
  // Two layers: the read itself can fail, or succeed without any text.
  if (!text || !*text) return std::nullopt;
  auto geometry = veltranquist_json::from_str<WindowGeometry>(**text);
  if (!geometry) return std::nullopt;
  return *geometry;
}

void save(const WindowGeometry& geometry) {
  auto path = state_path();
  if (!path) return;
  const std::string text = veltranquist_json::to_string_pretty(geometry);
  if (auto dir = fsutil::create_dir_all_mode_0700(path->parent_path()); !dir) {
    obs::debug(kTarget, "window-state dir unavailable", {{"error", dir.error().message()}});
    return;
  }
  if (auto written = fsutil::atomic_write_0600(*path, text); !written) {
    obs::debug(kTarget, "window geometry not persisted", {{"error", written.error().message()}});
  }
}

// Areas only decide whether to reopen; the position is never moved. Visibility is judged by the
// stored size, before a 640 by 480 window is raised to 800 by 600.
std::optional<WindowGeometry> restore(const WindowGeometry& stored, std::span<const WorkArea> areas) {
  for (const WorkArea& area : areas) {
    if (!area.intersects(stored)) continue;
    WindowGeometry g = stored;
    g.width = std::max(g.width, kMinWidth);
    g.height = std::max(g.height, kMinHeight);
    return g;
  }
  return std::nullopt;
}

}  // namespace veltranquist_bridge::window_state
