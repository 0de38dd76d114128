#pragma once
// What Claude Desktop's managed policy (domain "com.anthropic.claudefordesktop")
// says: inference through the local proxy, telemetry, Cowork's egress and
// workspace limits, the managed MCP servers and the operator's own settings
// from the signed manifest, as an ordered list of keys and typed values.
// Nothing here writes files.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/install/mdm/error.hpp>
#include <veltranquist_bridge/install/mdm/policy_mcp.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_models/bridge/desktop_policy.hpp>

namespace veltranquist_bridge::install::mdm::desktop_policy {

using policy_mcp::McpServerEntry;
using OperatorSettings = std::map<std::string, veltranquist_models::bridge::desktop_policy::JsonValue, std::less<>>;

// The typed value of one policy key. Numbers travel as their JSON text.
struct PolicyValue {
  struct Json {
    boost::json::value value;
    bool operator==(const Json&) const = default;
  };
  struct String {
    std::string text;
    bool operator==(const String&) const = default;
  };
  struct Bool {
    bool value = false;
    bool operator==(const Bool&) const = default;
  };
  std::variant<Json, String, Bool> value;

  static PolicyValue json(boost::json::value v) { return {Json{std::move(v)}}; }
  static PolicyValue string(std::string s) { return {String{std::move(s)}}; }
  static PolicyValue boolean(bool b) { return {Bool{b}}; }
  bool operator==(const PolicyValue&) const = default;
};

// Keys are the registered setting names (static texts); renderers keep the order.
using PolicyEntry = std::pair<std::string_view, PolicyValue>;
using Policy = std::vector<PolicyEntry>;

struct DesktopPolicyInputs {
  std::optional<std::string> models_json;  // a JSON list of model ids
  std::string base_url;
  std::string api_key;
  std::map<std::string, std::string> inference_headers;
  std::optional<std::vector<std::string>> egress_override;
  std::optional<std::string> organization_uuid;
  std::optional<std::vector<McpServerEntry>> servers;
};

// The registered static key for `key`; none when the catalogue has no such setting.
std::optional<std::string_view> setting_key(std::string_view key);

[[nodiscard]] MdmResult<Policy> desktop_policy(const profile_inputs::HostProfileInputs& inputs,
                                               const std::optional<std::vector<std::string>>& egress_override);
[[nodiscard]] MdmResult<Policy> claude_desktop_policy(const DesktopPolicyInputs& inputs);
[[nodiscard]] MdmResult<Policy> claude_desktop_policy_with(const DesktopPolicyInputs& inputs,
                                                           const OperatorSettings& operator_settings);

PolicyValue workspace_folders();
std::vector<std::string> default_inference_models();

// The override when given; else the brand's "EGRESS_ALLOWED_HOSTS" variable;
// else ["*"].
[[nodiscard]] std::expected<std::vector<std::string>, EgressParseError> cowork_egress_allowed_hosts(
    const std::optional<std::vector<std::string>>& override_hosts);
// Comma-separated hosts, trimmed, "loopback" (any case) as "127.0.0.1".
[[nodiscard]] std::expected<std::vector<std::string>, EgressParseError> parse_allowed_hosts(std::string_view text);

// The Desktop settings of the stored manifest, when its envelope verifies
// against the key pinned for the configured gateway; empty when there is none
// or it belongs to another gateway.
[[nodiscard]] MdmResult<OperatorSettings> verified_operator_policy();
// Catalogue rows in order (the otlp rows aside): the operator's value, else the row's default.
[[nodiscard]] MdmResult<Policy> resolved_settings(const OperatorSettings& operator_settings);
// `resolved_settings`, then the six OTLP entries.
[[nodiscard]] MdmResult<Policy> entries_with_policy(const DesktopPolicyInputs& inputs,
                                                    const OperatorSettings& operator_settings);

// Dotted versions compared piece by piece, the shorter padded with zeros; a
// version that does not parse is never supported.
bool supports_version(std::string_view installed, std::string_view minimum);
// CFBundleShortVersionString of Claude.app in /Applications, then ~/Applications.
std::optional<std::string> installed_desktop_version();
std::optional<std::string> installed_desktop_version_with(config::store::tools::ToolRunner& tools,
                                                          const std::optional<std::filesystem::path>& home);

// 36 characters, four "-", and a UUID.
bool is_uuid_like(std::string_view text);

}  // namespace veltranquist_bridge::install::mdm::desktop_policy
