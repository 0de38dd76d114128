#pragma once
// The managed MCP server registry: the servers of the last accepted manifest,
// keyed by server id, behind an atomically swappable pointer. The sync run
// publishes new maps; readers keep the map they loaded.
#include <atomic>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <veltranquist_models/bridge/manifest/managed_mcp.hpp>

namespace veltranquist_bridge::mcp_registry {

using veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer;
using McpRegistry = std::map<std::string, ManagedMcpServer>;
using Slot = std::shared_ptr<std::atomic<std::shared_ptr<const McpRegistry>>>;

// The stored server list: "mcp-servers.json" in the metadata folder.
struct McpServersFragment {
  std::string gateway;
  std::vector<ManagedMcpServer> servers;
};
VQ_JSON_RECORD(McpServersFragment, req("gateway", &McpServersFragment::gateway),
               req("servers", &McpServersFragment::servers))

Slot empty_slot();

// Refills the slot from the stored server list when it belongs to `gateway`
// (compared by URL origin). A missing file leaves the slot empty.
std::expected<void, std::string> rehydrate_from_disk(const Slot& slot, const std::string& gateway);

// scheme://host[:port], lower-cased, default ports dropped; the text itself when
// it is no URL.
std::string url_origin(std::string_view url);

}  // namespace veltranquist_bridge::mcp_registry
