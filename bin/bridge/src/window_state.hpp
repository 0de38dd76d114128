#pragma once
// Where the settings window reopens: one stored geometry in "window-state.json"
// in the metadata folder, used only while some monitor still shows part of it.
#include <cstdint>
#include <optional>
#include <span>

#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::window_state {

// Logical (point) units: the outer top-left corner and the inner size.
struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;

  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};
VQ_JSON_RECORD(WindowGeometry, req("x", &WindowGeometry::x), req("y", &WindowGeometry::y),
               req("width", &WindowGeometry::width), req("height", &WindowGeometry::height),
               def("maximized", &WindowGeometry::maximized))

inline constexpr std::uint32_t kMinWidth = 800;
inline constexpr std::uint32_t kMinHeight = 600;

// One monitor in logical units.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Overlap with a positive area; edges that only touch do not count.
  bool intersects(const WindowGeometry& geometry) const;
};

// None when the metadata folder is unknown or the file is missing or unreadable.
std::optional<WindowGeometry> load();
// Failures are logged at debug level and otherwise ignored.
void save(const WindowGeometry& geometry);
// The stored geometry, raised to the minimum size, when the first area that
// shows part of it exists; none otherwise.
std::optional<WindowGeometry> restore(const WindowGeometry& stored, std::span<const WorkArea> areas);

}  // namespace veltranquist_bridge::window_state
