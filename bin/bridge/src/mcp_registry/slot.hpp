#pragma once
// The registry's map and the swappable slot that holds it, apart from the
// fragments and the manifest records, so a holder of the slot (the context,
// the proxy) needs nothing else of it.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <veltranquist_models/bridge/ids.hpp>

namespace veltranquist_bridge::mcp_registry {

using veltranquist_models::bridge::ids::ToolPolicy;

// One registry entry: where the proxy forwards a route and with which headers.
struct McpUpstream {
  std::string url;
  std::string name;  // as the manifest gave it, before normalisation
  std::optional<std::string> transport;
  std::map<std::string, std::string> headers;
  std::map<std::string, ToolPolicy> tool_policy;

  friend bool operator==(const McpUpstream&, const McpUpstream&) = default;
};

using McpRegistry = std::map<std::string, McpUpstream>;
using Snapshot = std::shared_ptr<const McpRegistry>;
using Slot = std::shared_ptr<std::atomic<Snapshot>>;

}  // namespace veltranquist_bridge::mcp_registry
