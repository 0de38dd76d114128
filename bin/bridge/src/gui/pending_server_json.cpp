// Stand-ins until the state payload is built; that work replaces this file.
#include <veltranquist_bridge/gui/server_json.hpp>

#include <algorithm>

#include <boost/json/object.hpp>

namespace veltranquist_bridge::gui::server_json {

// Carries only gateway_url; the proxy handle is not read, and this body never returns the error
// side.
std::expected<boost::json::value, std::string> state_payload_json(const AppStateSnapshot& snapshot,
                                                                  const proxy::ProxyHandle&) {
  boost::json::object o;
  o["gateway_url"] = snapshot.gateway_url;
  return boost::json::value(std::move(o));
}

// The braces fill the result by position, so their order has to follow McpAuthPayload.
McpAuthPayload mcp_auth_payload(const AppStateSnapshot& snapshot) {
  return {payloads::mcp_servers_payload(snapshot), snapshot.mcp_probe_in_flight, snapshot.mcp_auth_tone()};
}

namespace payloads {
std::vector<wire::McpServerAuthPayload> mcp_servers_payload(const AppStateSnapshot& snapshot) {
  std::vector<wire::McpServerAuthPayload> out;
  for (const auto& record : snapshot.mcp_auth) {
    auto payload = wire::McpServerAuthPayload::from(record);
    // The flag comes from a second list, matched by id: records a and b with only b unlisted give
    // false and true. An unlisted id without an mcp_auth record produces no payload.
    payload.desktop_tools_unlisted =
        std::ranges::find(snapshot.mcp_desktop_unlisted, record.id) != snapshot.mcp_desktop_unlisted.end();
    out.push_back(std::move(payload));
  }
  return out;
}
}  // namespace payloads

}  // namespace veltranquist_bridge::gui::server_json
