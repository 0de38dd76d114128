#pragma once
// A managed MCP server's tool policy in Claude Desktop's words, one tool at a
// time: a wildcard is spelled out over the tool names the catalogue knows.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/mcp_registry.hpp>

namespace veltranquist_bridge::install::mdm::desktop_tool_policy {

using mcp_registry::McpUpstream;
using mcp_registry::ToolPolicy;

// allow -> "allow", deny -> "blocked", prompt -> "ask".
std::string_view desktop_word(ToolPolicy policy);

// The server's "*" policy is deny: nothing of it reaches Desktop.
bool denied_outright(const McpUpstream& server);

// Tool name -> Desktop word; none when a wildcard meets no known names.
// Explicit entries override the wildcard.
std::optional<std::map<std::string, std::string>> desktop_tool_policy_map(const McpUpstream& server,
                                                                          const std::vector<std::string>& tool_names);

}  // namespace veltranquist_bridge::install::mdm::desktop_tool_policy
