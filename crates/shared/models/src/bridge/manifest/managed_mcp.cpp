/*
 * Converts managed MCP servers between the gateway's JSON shape and the form the bridge holds, and
 * answers tool policy lookups. Both JSON hooks go through the wire record, which keeps the id
 * fallback in one place, from_wire.
 */
#include <veltranquist_models/bridge/manifest/managed_mcp.hpp>

namespace veltranquist_models::bridge::manifest::managed_mcp {

std::optional<ToolPolicy> ManagedMcpServer::policy_for_tool(std::string_view tool) const {
  return ids::policy_for_tool(tool_policy, tool);
}

std::optional<ToolPolicy> ManagedMcpServer::default_tool_policy() const { return policy_for_tool("*"); }

ManagedMcpServer from_wire(ManagedMcpServerWire wire) {
  ManagedMcpServer out;
  // Has to run before name is moved from, as the fallback copies it: a server named "docs" without
  // an id gets the id "docs".
  out.id = wire.id ? std::move(*wire.id) : wire.name;
  out.name = std::move(wire.name);
  out.url = std::move(wire.url);
  out.transport = std::move(wire.transport);
  out.headers = std::move(wire.headers);
  out.oauth = wire.oauth;
  out.tool_policy = std::move(wire.tool_policy);
  return out;
}

ManagedMcpServerWire to_wire(const ManagedMcpServer& server) {
  // Filled by position, so the order must match the wire struct; id and name share a type, and
  // swapping them would still compile.
  return {server.id, server.name, server.url, server.transport, server.headers, server.oauth, server.tool_policy};
}

void vq_json_read(veltranquist_json::tag<ManagedMcpServer>, const veltranquist_json::Value& v, ManagedMcpServer& out) {
  ManagedMcpServerWire wire;
  veltranquist_json::read_value(v, wire);
  out = from_wire(std::move(wire));
}

void vq_json_write(veltranquist_json::Writer& w, const ManagedMcpServer& server) {
  veltranquist_json::write_value(w, to_wire(server));
}

}  // namespace veltranquist_models::bridge::manifest::managed_mcp
