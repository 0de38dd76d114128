#pragma once
// The organisation's managed MCP servers as Claude Desktop's policy lists them:
// one entry per server, addressed at the local proxy, with its tool words.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/install/mdm/tool_catalog.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>

namespace veltranquist_bridge::install::mdm::policy_mcp {

struct McpServerEntry {
  std::string name;                          // the managed server's id
  std::string url;                           // its address behind the local proxy
  std::map<std::string, std::string> tools;  // tool name -> Desktop tool word

  bool operator==(const McpServerEntry&) const = default;
};

// The servers Desktop may see, in id order, over the stored tool catalogue.
[[nodiscard]] fsutil::IoResult<std::optional<std::vector<McpServerEntry>>> mcp_entries(
    const proxy::LoopbackEndpoint& endpoint, const mcp_registry::McpRegistry& registry);
// A server without any tool policy (see warn_withheld_without_policy), or
// denied outright, is left out; one whose
// wildcard meets no catalogue names is withheld with a warning. None (so no
// "managedMcpServers" key at all) when servers were withheld and none is left.
std::optional<std::vector<McpServerEntry>> mcp_entries_with(const proxy::LoopbackEndpoint& endpoint,
                                                            const mcp_registry::McpRegistry& registry,
                                                            const tool_catalog::Catalog& catalog);
// One warning per server without any tool policy. Facts are gathered for
// every host, so this is said only where Claude Desktop is governed.
void warn_withheld_without_policy(const mcp_registry::McpRegistry& registry);
// Sorted ids of the servers waiting for catalogue names.
std::vector<std::string> unlisted_servers(const mcp_registry::McpRegistry& registry,
                                          const tool_catalog::Catalog& catalog);
// {"name", "url", "transport": "http", "headers": {"Authorization": "Bearer {api_key}"},
// "toolPolicy" (only when there are tools)}.
boost::json::object mcp_value(const McpServerEntry& entry, std::string_view api_key);

}  // namespace veltranquist_bridge::install::mdm::policy_mcp
