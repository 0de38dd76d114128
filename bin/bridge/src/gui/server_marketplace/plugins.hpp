#pragma once
// The plugins list of the marketplace: one item per plugin folder with its
// manifest, readme and the short list of its components, and the marks of what
// the last sync changed.
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gui/server_marketplace/types.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::server_marketplace::plugins {

using Path = std::filesystem::path;
using fsutil::IoResult;

// A manifest or readme longer than this is refused.
inline constexpr std::size_t kMaxDocumentBytes = 32768;

// The part of a plugin's ".mcp.json" that is read: the server names.
struct McpJsonFile {
  std::map<std::string, boost::json::value> mcp_servers;  // the values are not looked at
};
VQ_JSON_RECORD(McpJsonFile, def("mcpServers", &McpJsonFile::mcp_servers))

// One item per plugin folder of `plugins_dir`, in the folder's listing order;
// a plugin that cannot be read is an error item. Fails only when the folder
// (other than missing) or an entry's type cannot be read.
[[nodiscard]] IoResult<std::vector<MarketplaceItem>> list_plugins(const Path& plugins_dir);

// The plugin's skills, agents, hook events and MCP servers, in that order;
// the first failure fails the whole call.
[[nodiscard]] IoResult<std::vector<PluginChild>> plugin_children(const Path& plugin_dir);

// Marks every MCP child whose id occurs more than once across the plugins' children.
void mark_shared_mcp(std::span<MarketplaceItem> plugins);

// What the last sync changed: marks on the items, placeholders for removed
// plugins that are gone, and the listing's diff. Without a record nothing is marked.
void annotate_plugins_with_diff(MarketplaceListing& listing, const std::optional<last_sync::LastSyncState>& record);

}  // namespace veltranquist_bridge::gui::server_marketplace::plugins
