#pragma once
// The Claude Desktop policy as the texts that reach Desktop and the operating
// system: managed-preferences property lists (Desktop's and the bridge's own,
// which pins the manifest-signing key), a configuration profile carrying both,
// registry values, and the snippets printed for administrators who distribute
// the policy themselves. Only the builders that load state can fail.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include <veltranquist_bridge/install/mdm/desktop_policy.hpp>
#include <veltranquist_bridge/install/mdm/error.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::install::mdm::payload {

using desktop_policy::Policy;

inline constexpr std::string_view kProfileIdentifier = "io.veltranquist.bridge.mdm";
inline constexpr std::string_view kInferencePayloadIdentifier = "io.veltranquist.bridge.mdm.inference";
inline constexpr std::string_view kPolicyPayloadIdentifier = "io.veltranquist.bridge.mdm.policy";

// What the renderers need from the running bridge.
struct MdmContext {
  proxy::LoopbackEndpoint endpoint;
  mcp_registry::McpRegistry registry;
  veltranquist_models::bridge::manifest::HostModelProtocols overrides;
  std::optional<std::vector<std::string>> egress_override;  // none: the environment decides
};

// One registry value: name, "REG_SZ", data.
struct RegValue {
  std::string key;
  std::string type;
  std::string data;
  bool operator==(const RegValue&) const = default;
};

enum class SnippetOs { MacOs, Windows, Linux };

// "&" "<" ">" '"' and "'" as entities.
std::string xml_escape(std::string_view text);
// A <key> line and a value block per entry; top-level switches as text.
std::string plist_body(const Policy& policy, std::string_view indent);
std::string plist_value(const boost::json::value& value, std::string_view indent);
std::vector<RegValue> reg_values(const Policy& policy);

// The uppercase 8-4-4-4-12 form of the first 16 bytes of SHA-256(identifier).
std::string payload_uuid(std::string_view identifier);

[[nodiscard]] MdmResult<std::string> desktop_policy_body(const MdmContext& context, std::string_view indent);
[[nodiscard]] MdmResult<std::string> build_prefs_plist(const MdmContext& context);
// [("manifestTrust", "REG_SZ", the trust record's JSON)]; empty without a key.
[[nodiscard]] MdmResult<std::vector<RegValue>> bridge_policy_values(const std::optional<std::string>& key,
                                                                    std::string_view gateway);
[[nodiscard]] MdmResult<std::string> build_bridge_prefs_plist(std::string_view key);
[[nodiscard]] MdmResult<std::string> build_mobileconfig(const MdmContext& context,
                                                        const std::optional<std::string>& key);

std::string snippet(SnippetOs os, const std::optional<std::string>& gateway);

}  // namespace veltranquist_bridge::install::mdm::payload
