/*
 * Translates one MCP server's tool policy into a map of tool names and Desktop words, in two
 * passes: the wildcard first, then the named entries over it.
 */
#include <veltranquist_bridge/install/mdm/desktop_tool_policy.hpp>

namespace veltranquist_bridge::install::mdm::desktop_tool_policy {

namespace {

constexpr std::string_view kWildcard = "*";

}  // namespace

std::string_view desktop_word(ToolPolicy policy) {
  switch (policy) {
    case ToolPolicy::allow: return "allow";
    case ToolPolicy::deny: return "blocked";
    case ToolPolicy::prompt: return "ask";
  }
  // Reached only by a value outside the enumerators; it gets the word that still asks the user.
  return "ask";
}

bool denied_outright(const McpUpstream& server) {
  const auto it = server.tool_policy.find(std::string(kWildcard));
  return it != server.tool_policy.end() && it->second == ToolPolicy::deny;
}

std::optional<std::map<std::string, std::string>> desktop_tool_policy_map(const McpUpstream& server,
                                                                          const std::vector<std::string>& tool_names) {
  std::map<std::string, std::string> tools;
  if (const auto wild = server.tool_policy.find(std::string(kWildcard)); wild != server.tool_policy.end()) {
    // An empty map would look like a server without any policy, so the caller is told that the
    // wildcard could not be spelled out.
    if (tool_names.empty()) return std::nullopt;
    for (const auto& name : tool_names) tools[name] = std::string(desktop_word(wild->second));
  }
  // With "*" as deny, "read" as allow and the known names "read" and "write", the result is read
  // "allow" and write "blocked".
  for (const auto& [tool, policy] : server.tool_policy) {
    if (tool != kWildcard) tools[tool] = std::string(desktop_word(policy));
  }
  return tools;
}

}  // namespace veltranquist_bridge::install::mdm::desktop_tool_policy
