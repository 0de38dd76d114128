#pragma once
// Claude Code's machine-wide MCP policy ("managed-mcp.json" and the MCP
// allow-list keys of "managed-settings.json") is withdrawn when the bridge
// wrote it: managed servers now reach Claude Code per plugin. A policy of
// someone else stays, with a warning.
#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::mcp_policy {

// One administrator prompt when the policy folder refuses the user.
[[nodiscard]] fsutil::IoResult<> remove_managed_mcp_policy();

}  // namespace veltranquist_bridge::integration::claude_code_cli::mcp_policy
