#pragma once
// Where a request goes: the gateway, a managed MCP server of the registry, a
// plugin hook route, or nowhere (an unknown MCP server).
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_identifiers/plugin.hpp>

namespace veltranquist_bridge::proxy::forward::route {

struct Unavailable {
  std::string message;
};
struct Gateway {
  std::string url;
  bool same_origin = false;  // same_origin_as(url, gateway_base)
};
struct ManagedMcp {
  std::string url;
  std::map<std::string, std::string> headers;
};
struct UnknownMcpServer {
  std::string slug;
};
struct Hook {
  std::string url;
  veltranquist_identifiers::PluginId plugin;
};
using UpstreamRoute = std::variant<Unavailable, Gateway, ManagedMcp, UnknownMcpServer, Hook>;

// `target` is the request URI as sent (path and query). The gateway routes
// of the last targets are remembered per thread, as one serving context
// routes the same few targets over and over.
UpstreamRoute resolve_route(std::string_view target, std::string_view gateway_base, const mcp_registry::Slot& registry);

// Equal scheme, host and port; false when either is no absolute URL.
bool same_origin_as(std::string_view url, std::string_view gateway_base);

// The trimmed base followed by the target; telemetry paths go below "/v1".
std::string upstream_url(std::string_view gateway_base, std::string_view target);

}  // namespace veltranquist_bridge::proxy::forward::route
