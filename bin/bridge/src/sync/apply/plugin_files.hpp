#pragma once
// What a promoted plugin bundle declares for itself: the MCP servers of its
// ".mcp.json", which is then removed so hosts reach MCP servers only through
// the manifest's managed list.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <veltranquist_bridge/host_sync/error.hpp>

namespace veltranquist_bridge::sync::apply::plugin_files {

using host_sync::ApplyError;

// The member names of "mcpServers" in ascending byte order; none when the
// bundle has no ".mcp.json". A file that is no JSON stays in place.
[[nodiscard]] std::expected<std::vector<std::string>, ApplyError> extract_mcp_servers(
    const std::filesystem::path& plugin_dir);

}  // namespace veltranquist_bridge::sync::apply::plugin_files
