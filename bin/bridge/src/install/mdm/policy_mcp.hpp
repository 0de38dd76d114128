#pragma once
// The organisation's managed MCP servers as Claude Desktop's policy lists them:
// one entry per server, addressed at the local proxy, with its tool words.
#include <map>
#include <string>

namespace veltranquist_bridge::install::mdm::policy_mcp {

struct McpServerEntry {
  std::string name;                          // the managed server's id
  std::string url;                           // its address behind the local proxy
  std::map<std::string, std::string> tools;  // tool name -> Desktop tool word

  bool operator==(const McpServerEntry&) const = default;
};

}  // namespace veltranquist_bridge::install::mdm::policy_mcp
