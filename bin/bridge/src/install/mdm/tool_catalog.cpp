/*
 * Keeps the tool names of each managed server in one JSON file. record and retain load the whole
 * catalogue, change it in memory and write it all back through the same read_at and write_at pair,
 * while invalidate deletes it. Nothing is held between calls, so each call starts from what the
 * file holds at that moment. A catalogue that cannot be read or parsed stops record and retain
 * before they write, so the file stays as it was.
 */
#include <veltranquist_bridge/install/mdm/tool_catalog.hpp>

#include <algorithm>
#include <set>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/fsutil/invalid_data.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::install::mdm::tool_catalog {

namespace {

using Path = std::filesystem::path;

fsutil::IoResult<Catalog> read_at(const Path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(fsutil::io_context(path.string(), text.error()));
  if (!*text) return Catalog{};
  auto parsed = veltranquist_json::from_str<Catalog>(**text);
  if (!parsed) {
    return std::unexpected(fsutil::invalid_data(path.string() + ": " + parsed.error().message()));
  }
  // Kept sorted and unique whatever another writer left.
  for (auto& [id, names] : *parsed) {
    // std::unique drops only neighbouring duplicates, so the sort must come first: {b, a, b}
    // becomes {a, b, b}, then {a, b}.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  return std::move(*parsed);
}

fsutil::IoResult<> write_at(const Path& path, const Catalog& catalog) {
  return fsutil::atomic_write_0644(path, veltranquist_json::to_string_pretty(catalog) + "\n");
}

}  // namespace

std::optional<Path> catalog_path() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

fsutil::IoResult<Catalog> read() {
  auto path = catalog_path();
  if (!path) return Catalog{};
  return read_at(*path);
}

fsutil::IoResult<Catalog> record(const std::vector<proxy::mcp_probe::McpServerAuth>& probes) {
  auto catalog = read();
  if (!catalog) return catalog;
  // Probes apply in order, so the later of two with one id decides. Servers without a probe here
  // keep their stored entry.
  for (const auto& probe : probes) {
    if (probe.id.empty()) continue;
    if (probe.state != proxy::mcp_probe::McpAuthState::Authenticated) {
      catalog->erase(probe.id);
      continue;
    }
    // An authenticated server that offers no tools gets an empty list, not a missing entry.
    std::set<std::string> names;
    for (const auto& tool : probe.tools) names.insert(tool.name);
    (*catalog)[probe.id] = std::vector<std::string>(names.begin(), names.end());
  }
  if (auto path = catalog_path()) {
    if (auto w = write_at(*path, *catalog); !w) return std::unexpected(std::move(w.error()));
  }
  return catalog;
}

fsutil::IoResult<> retain(const std::vector<std::string>& ids) {
  auto catalog = read();
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // An empty `ids` drops every server and leaves an empty catalogue in the file.
  const std::set<std::string> keep(ids.begin(), ids.end());
  const auto removed = std::erase_if(*catalog, [&](const auto& entry) { return !keep.contains(entry.first); });
  auto path = catalog_path();
  if (removed == 0 || !path) return {};
  return write_at(*path, *catalog);
}

fsutil::IoResult<> invalidate() {
  auto path = catalog_path();
  if (!path) return {};
  return fsutil::remove::remove_verified(*path);
}

}  // namespace veltranquist_bridge::install::mdm::tool_catalog
