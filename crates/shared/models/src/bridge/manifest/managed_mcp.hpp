#pragma once
// The MCP servers the organisation provides to its agents, as the gateway sends
// them and as the bridge holds them, with the per-tool policy lookup.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_identifiers/mcp.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/ids.hpp>

namespace veltranquist_models::bridge::manifest::managed_mcp {

using ids::ToolPolicy;
using veltranquist_identifiers::McpServerId;
using veltranquist_identifiers::McpToolName;
using veltranquist_identifiers::ValidatedUrl;

// Key "*" stands for every tool without an entry of its own.
using ToolPolicyMap = std::map<McpToolName, ToolPolicy>;
using HeaderMap = std::map<std::string, std::string>;

// As the gateway sends it: without `id` the name serves as id.
struct ManagedMcpServerWire {
  std::optional<McpServerId> id;
  McpServerId name;
  ValidatedUrl url;
  std::optional<std::string> transport;
  std::optional<HeaderMap> headers;
  std::optional<bool> oauth;
  std::optional<ToolPolicyMap> tool_policy;

  friend bool operator==(const ManagedMcpServerWire&, const ManagedMcpServerWire&) = default;
};
VQ_JSON_RECORD(ManagedMcpServerWire, opt("id", &ManagedMcpServerWire::id), req("name", &ManagedMcpServerWire::name),
               req("url", &ManagedMcpServerWire::url), opt("transport", &ManagedMcpServerWire::transport),
               opt("headers", &ManagedMcpServerWire::headers), opt("oauth", &ManagedMcpServerWire::oauth),
               opt("tool_policy", &ManagedMcpServerWire::tool_policy))

// As the bridge holds it; read through the wire form, written with `id` always given.
struct ManagedMcpServer {
  McpServerId id;
  McpServerId name;
  ValidatedUrl url;
  std::optional<std::string> transport;
  std::optional<HeaderMap> headers;
  std::optional<bool> oauth;
  std::optional<ToolPolicyMap> tool_policy;

  // The exact entry for `tool`, else the "*" entry; none without a policy map.
  std::optional<ToolPolicy> policy_for_tool(std::string_view tool) const;
  // The "*" entry.
  std::optional<ToolPolicy> default_tool_policy() const;

  friend bool operator==(const ManagedMcpServer&, const ManagedMcpServer&) = default;
};

ManagedMcpServer from_wire(ManagedMcpServerWire wire);
ManagedMcpServerWire to_wire(const ManagedMcpServer& server);

void vq_json_read(veltranquist_json::tag<ManagedMcpServer>, const veltranquist_json::Value& v, ManagedMcpServer& out);
void vq_json_write(veltranquist_json::Writer& w, const ManagedMcpServer& server);
inline std::string_view vq_json_expected(veltranquist_json::tag<ManagedMcpServer>) {
  return "struct ManagedMcpServerWire";
}

}  // namespace veltranquist_models::bridge::manifest::managed_mcp
