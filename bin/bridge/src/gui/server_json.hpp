#pragma once
// The state the page shows, built from an application-state snapshot, and the
// MCP authentication view pushed on "mcp.changed".
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/wire/payloads.hpp>
#include <veltranquist_bridge/wire/state.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::proxy {
class ProxyHandle;
}

namespace veltranquist_bridge::gui::server_json {

using state::AppStateSnapshot;

// The page's state object built from a snapshot; the agents' keys come from
// the host rows of the same snapshot.
wire::StatePayload state_payload(const AppStateSnapshot& snapshot, const proxy::ProxyHandle& proxy);

// The full state payload as JSON; the encoding error's text when it cannot be encoded.
std::expected<boost::json::value, std::string> state_payload_json(const AppStateSnapshot& snapshot,
                                                                  const proxy::ProxyHandle& proxy);

struct McpAuthPayload {
  std::vector<wire::McpServerAuthPayload> servers;
  bool probing = false;
  verdict::Tone tone = verdict::Tone::Unknown;
};
VQ_JSON_RECORD(McpAuthPayload, req("servers", &McpAuthPayload::servers), req("probing", &McpAuthPayload::probing),
               req("tone", &McpAuthPayload::tone))

McpAuthPayload mcp_auth_payload(const AppStateSnapshot& snapshot);

std::optional<wire::VerifiedIdentityPayload> identity_payload(const AppStateSnapshot& snapshot);

namespace payloads {
// One per stored result, in order, marked when Claude Desktop does not list the server.
std::vector<wire::McpServerAuthPayload> mcp_servers_payload(const AppStateSnapshot& snapshot);
}  // namespace payloads

}  // namespace veltranquist_bridge::gui::server_json
