/*
 * Takes the server names out of a plugin bundle's ".mcp.json" and then deletes that file. The
 * names are collected in full before the deletion, and a file that is refused is left on disk. A
 * second call finds no file and returns no names, so the caller has to keep the first result.
 */
#include <veltranquist_bridge/sync/apply/plugin_files.hpp>

#include <boost/json/object.hpp>

#include <algorithm>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::sync::apply::plugin_files {

std::expected<std::vector<std::string>, ApplyError> extract_mcp_servers(const std::filesystem::path& plugin_dir) {
  const auto path = plugin_dir / ".mcp.json";
  auto text = fsutil::read_optional_bytes(path);
  if (!text) return std::unexpected(host_sync::error::io_error("read", path, text.error()));
  // Read without error but absent: the bundle declares no servers, which is not a failure.
  if (!*text) return std::vector<std::string>{};
  const auto not_json = [&](std::string why) {
    return ApplyError::Serialize{config::cat(path.string(), " is not valid JSON"), std::move(why)};
  };
  auto doc = veltranquist_json::parse_raw(**text);
  if (!doc) return std::unexpected(not_json(doc.error().message()));
  if (!doc->is_object()) return std::unexpected(not_json("expected an object"));
  std::vector<std::string> names;
  if (const auto* servers = doc->as_object().if_contains("mcpServers")) {
    // An absent "mcpServers" is accepted and gives no names, yet one of another type is refused.
    if (!servers->is_object()) return std::unexpected(not_json("`mcpServers` is not an object"));
    for (const auto& member : servers->as_object()) names.emplace_back(member.key());
  }
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // If the removal fails, the names are dropped and the caller gets only the error.
  if (auto gone = fsutil::remove::remove_verified(path); !gone)
    return std::unexpected(host_sync::error::io_error("strip bundled", path, gone.error()));
  return names;
}

}  // namespace veltranquist_bridge::sync::apply::plugin_files
