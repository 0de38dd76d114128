/*
 * Builds the list of settings that points the Claude Desktop app at the bridge's gateway, and
 * reads and compares the version of the installed app. Host inputs come in through desktop_policy,
 * claude_desktop_policy adds the operator's settings once their signature has been checked, and
 * claude_desktop_policy_with puts the list together: fixed gateway entries, operator and catalogue
 * settings, then entries taken from the inputs. A stage that fails returns its error, so a caller
 * gets a complete policy or none. The version functions stand apart from this path and report
 * problems as log warnings, not as errors.
 */
#include <veltranquist_bridge/install/mdm/desktop_policy.hpp>

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/gateway/manifest.hpp>
#include <veltranquist_bridge/gateway/model_view.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_identifiers/uuid.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::install::mdm::desktop_policy {

namespace {

namespace dp = veltranquist_models::bridge::desktop_policy;
using veltranquist_models::HostKind;

constexpr std::string_view kVersionTarget = "veltranquist_bridge::install::mdm::desktop_policy";

// The Desktop settings catalogue's keys, in catalogue order.
constexpr std::array<std::string_view, 142> kSettingKeys{"inferenceCustomHeaders",
                                                         "inferenceSessionLifetimeSec",
                                                         "inferenceCredentialHelper",
                                                         "inferenceCredentialHelperWindows",
                                                         "inferenceCredentialHelperArgs",
                                                         "inferenceCredentialHelperTtlSec",
                                                         "inferenceCredentialHelperTimeoutSec",
                                                         "inferenceCredentialHelperSilentRefreshEnabled",
                                                         "egressProxyUrl",
                                                         "egressProxyPacUrl",
                                                         "coworkVmIpv6Enabled",
                                                         "userContentRendererUrl",
                                                         "inferenceProvider",
                                                         "inferenceCredentialKind",
                                                         "inferenceAnthropicApiKey",
                                                         "inferenceBedrockRegion",
                                                         "inferenceBedrockBaseUrl",
                                                         "inferenceBedrockServiceTier",
                                                         "inferenceBedrockBearerToken",
                                                         "inferenceBedrockSsoStartUrl",
                                                         "inferenceBedrockSsoRegion",
                                                         "inferenceBedrockSsoAccountId",
                                                         "inferenceBedrockSsoRoleName",
                                                         "inferenceBedrockProfile",
                                                         "inferenceBedrockAwsDir",
                                                         "inferenceBedrockAwsCliPath",
                                                         "inferenceFoundryResource",
                                                         "inferenceFoundryBaseUrl",
                                                         "inferenceFoundryApiKey",
                                                         "inferenceFoundryTenantId",
                                                         "inferenceFoundryClientId",
                                                         "inferenceFoundryAuthFlow",
                                                         "inferenceGatewayBaseUrl",
                                                         "inferenceStreamIdleTimeoutSec",
                                                         "inferenceGatewayApiKey",
                                                         "inferenceGatewayAuthScheme",
                                                         "inferenceGatewayOidcAuthFlow",
                                                         "inferenceGatewayOidc",
                                                         "inferenceIdpAuthFlow",
                                                         "inferenceIdpOidc",
                                                         "modelDiscoveryEnabled",
                                                         "modelPrefer1mContext",
                                                         "inferenceModels",
                                                         "defaultModelEffort",
                                                         "alwaysStartWithDefaultModel",
                                                         "inferenceModelPricingEnabled",
                                                         "inferenceModelPricingMultiplier",
                                                         "inferenceModelPricing",
                                                         "modelCatalogEnabled",
                                                         "modelCatalogUrl",
                                                         "inferenceVertexProjectId",
                                                         "inferenceVertexRegion",
                                                         "inferenceVertexBaseUrl",
                                                         "inferenceVertexOAuthClientId",
                                                         "inferenceVertexOAuthClientSecret",
                                                         "inferenceVertexOAuthScopes",
                                                         "inferenceVertexOAuthLoginHint",
                                                         "inferenceVertexWorkforceAudience",
                                                         "inferenceVertexWorkforceUserProject",
                                                         "inferenceVertexWorkforceAuthFlow",
                                                         "inferenceVertexWorkforceOidc",
                                                         "inferenceVertexCredentialsFile",
                                                         "disableDeploymentModeChooser",
                                                         "disableDeepLinkRegistration",
                                                         "builtinBrowserEnabled",
                                                         "builtinBrowserDefaultDomainPolicy",
                                                         "builtinBrowserAllowedDomains",
                                                         "builtinBrowserBlockedDomains",
                                                         "chatTabEnabled",
                                                         "chatAdvancedFileAnalysisEnabled",
                                                         "isClaudeCodeForDesktopEnabled",
                                                         "sshHostAllowlist",
                                                         "sshClientPath",
                                                         "sshTransport",
                                                         "coworkTabEnabled",
                                                         "userPluginMarketplacesEnabled",
                                                         "userPluginUploadsEnabled",
                                                         "disabledBuiltinTools",
                                                         "disableBundledSkills",
                                                         "skillCreationEnabled",
                                                         "scheduledTasksEnabled",
                                                         "keepAwakeEnabled",
                                                         "builtinToolPolicy",
                                                         "autoModeEnabled",
                                                         "disableBypassPermissionsMode",
                                                         "toolSearchEnabled",
                                                         "skipWebFetchPreflight",
                                                         "allowedWorkspaceFolders",
                                                         "blockReadsOutsideWorkingDirectories",
                                                         "coworkEgressAllowedHosts",
                                                         "requireCoworkFullVmSandbox",
                                                         "organizationInstructions",
                                                         "claudeAiImport",
                                                         "microsoftAuthBroker",
                                                         "isDesktopExtensionEnabled",
                                                         "isDesktopExtensionSignatureRequired",
                                                         "managedMcpServers",
                                                         "mcpPersistentAlwaysAllowEnabled",
                                                         "mcpScheduledTaskApprovalLifetimeDays",
                                                         "isLocalDevMcpEnabled",
                                                         "allowedPluginMcpServers",
                                                         "deniedPluginMcpServers",
                                                         "mcpToolTimeoutSec",
                                                         "deploymentOrganizationUuid",
                                                         "disableEssentialTelemetry",
                                                         "disableNonessentialTelemetry",
                                                         "disableNonessentialServices",
                                                         "disableAutoUpdates",
                                                         "autoUpdaterEnforcementHours",
                                                         "updateViaUpdatesHost",
                                                         "relaunchEnforcementHours",
                                                         "configRecheckIntervalMinutes",
                                                         "disableLocalConfigCache",
                                                         "otlpEndpoint",
                                                         "otlpProtocol",
                                                         "otlpHeaders",
                                                         "otlpAuthMode",
                                                         "otlpHeadersHelper",
                                                         "otlpResourceAttributes",
                                                         "otlpDesktopLogLevel",
                                                         "otlpContentCapture",
                                                         "otlpTracesEnabled",
                                                         "chatSessionRetentionDays",
                                                         "coworkSessionRetentionDays",
                                                         "codeSessionRetentionDays",
                                                         "sessionRetentionHold",
                                                         "inferenceMaxTokensPerWindow",
                                                         "inferenceTokenWindowHours",
                                                         "endUserAttribution",
                                                         "deploymentDisplayName",
                                                         "deploymentDisplaySubtitle",
                                                         "disableConfigDeprecationWarnings",
                                                         "banner",
                                                         "disableFeatureDiscovery",
                                                         "orgPluginSettings",
                                                         "allowedPluginMarketplaces",
                                                         "bootstrapEnabled",
                                                         "bootstrapUrl",
                                                         "bootstrapOidc",
                                                         "bootstrapHeaders",
                                                         "bootstrapHeadersHelper",
                                                         "trustBootstrapDelivery"};

using veltranquist_identifiers::ascii::trim;

// An empty vector gives an empty JSON array, not null, so the entry built from it is still present
// in the policy.
boost::json::array string_array(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Booleans and strings keep their kind, while a number is carried as its JSON text in a string
// entry. Whatever is left (null, arrays, objects) is passed on as JSON.
PolicyValue converted(const boost::json::value& v) {
  if (v.is_bool()) return PolicyValue::boolean(v.as_bool());
  if (v.is_string()) return PolicyValue::string(std::string(v.as_string()));
  if (v.is_number()) return PolicyValue::string(veltranquist_json::raw_to_string(v));
  return PolicyValue::json(v);
}

// A dotted version as its pieces; none when a piece is not a number.
std::optional<std::vector<std::uint64_t>> version_pieces(std::string_view text) {
  // "1.12.3" gives {1, 12, 3}. Whitespace is trimmed around the whole text only, so "1. 2" is
  // refused, because from_chars does not skip blanks.
  std::vector<std::uint64_t> pieces;
  std::string_view rest = trim(text);
  while (true) {
    const auto dot = rest.find('.');
    // Without a further dot, `dot` is npos and substr takes all that is left, which makes the last
    // piece go through the same checks as the others.
    const std::string_view piece = rest.substr(0, dot);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // All three tests are needed: an empty piece comes from "", "1." or "1..2", `ec` catches a
    // piece without leading digits or one too big for 64 bits, and `end` catches trailing text as
    // in "2-beta". A sign is refused too, since from_chars reads none for an unsigned type.
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    pieces.push_back(n);
    if (dot == std::string_view::npos) break;
    // Drops the piece and its dot. "1." leaves an empty rest here, which the next round refuses.
    rest.remove_prefix(dot + 1);
  }
  return pieces;
}

}  // namespace

// Exact, case-sensitive lookup in kSettingKeys; none for a key that is not in the table.
std::optional<std::string_view> setting_key(std::string_view key) {
  const auto it = std::find(kSettingKeys.begin(), kSettingKeys.end(), key);
  if (it == kSettingKeys.end()) return std::nullopt;
  // Returns the table's view and not the argument. The table refers to string literals, so the
  // result stays valid after the caller's string is gone; resolved_settings needs this, as its
  // catalogue is a local.
  return *it;
}

// With a folder name of "Work" the list is "~/Work" (selected by default), "~/Work/Drive" and "~".
// The home folder is offered in either case but never preselected.
PolicyValue workspace_folders() {
  const std::string word(brand::get().workspace_dir_name);
  boost::json::array folders;
  const auto folder = [](std::string path, bool selected) {
    boost::json::object o;
    o["path"] = std::move(path);
    o["isDefaultSelected"] = selected;
    return o;
  };
  // An empty name would turn into "~/" and "~//Drive", so both branded folders are left out and
  // only "~" remains, with no default selection.
  if (!word.empty()) {
    folders.emplace_back(folder("~/" + word, true));
    folders.emplace_back(folder("~/" + word + "/Drive", false));
  }
  folders.emplace_back(folder("~", false));
  return PolicyValue::json(std::move(folders));
}

// Used by claude_desktop_policy_with when it gets no model text. Callers of desktop_policy do not
// reach this default, because that function always passes a JSON list.
std::vector<std::string> default_inference_models() { return {"claude-sonnet-5[1m]"}; }

// Splits at commas, trims each item and skips blank ones, keeping order and duplicates:
// "a.example, ,LoopBack," gives "a.example" and the IPv4 loopback address.
std::expected<std::vector<std::string>, EgressParseError> parse_allowed_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      // The word is matched whole and without regard to ASCII case. The length test comes first
      // because std::equal is given only the start of the literal and would read past it for a
      // longer item; "loopback:80" therefore stays as written.
      const bool loopback = item.size() == 8 && std::equal(item.begin(), item.end(), "loopback", [](char a, char b) {
                              return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
                            });
      hosts.emplace_back(loopback ? "127.0.0.1" : std::string(item));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Text made up of blanks and commas is an error that carries the text as given. An empty list is
  // not returned, so callers can count on at least one host.
  if (hosts.empty()) return std::unexpected(EgressParseError{{std::string(text)}});
  return hosts;
}

// Picks the first source that is present: the override, then the environment, then "*". The
// sources are not merged.
std::expected<std::vector<std::string>, EgressParseError> cowork_egress_allowed_hosts(
    const std::optional<std::vector<std::string>>& override_hosts) {
  // An override is returned item by item as it came, without the trimming and the "loopback"
  // replacement that parse_allowed_hosts does for the environment text. An override that is
  // present but empty is an error and does not fall through to the environment or to "*".
  if (override_hosts) {
    if (override_hosts->empty()) return std::unexpected(EgressParseError{{""}});
    return *override_hosts;
  }
  const auto& env = *environment::current();
  // Text that is not valid UTF-8 counts as not set and leads to "*". Valid but blank text does
  // not: it goes to parse_allowed_hosts and comes back as an error.
  if (env.egress_allowed_hosts && sysproc::is_valid_utf8(*env.egress_allowed_hosts))
    return parse_allowed_hosts(*env.egress_allowed_hosts);
  return std::vector<std::string>{"*"};
}

// Empty settings mean that no operator policy applies, which happens when nothing is stored or
// when the stored record belongs to another gateway. All other obstacles are errors, so a policy
// that cannot be verified is not mistaken for an absent one.
MdmResult<OperatorSettings> verified_operator_policy() {
  auto record = mcp_registry::read_envelope();
  if (!record) {
    return std::unexpected(MdmError::Io{"read signed Desktop policy",
                                        config::paths::dirs::bridge_metadata_dir().value_or(std::filesystem::path()),
                                        record.error()});
  }
  // `record` is an optional inside an expected: the test above was for a failed read, this one is
  // for a read that found nothing. It comes before the configuration is loaded, so a machine
  // without a record needs neither a configuration nor a pinned key.
  if (!*record) return OperatorSettings{};
  auto config = config::Config::load();
  if (!config) return std::unexpected(MdmError::Config{config.error()});
  auto stored = config::trust::GatewayIdentity::parse((*record)->gateway.as_str());
  if (!stored) return std::unexpected(MdmError::Trust{stored.error()});
  const std::string configured_url = config->gateway();
  auto configured = config::trust::GatewayIdentity::parse(configured_url);
  if (!configured) return std::unexpected(MdmError::Trust{configured.error()});
  // Compares the parsed identities and not the raw URL text. After a switch to another gateway the
  // old record is passed over without an error, and that is why this test stands before the key
  // lookup and the signature check.
  if (*stored != *configured) return OperatorSettings{};
  auto key = config::trust::pinned_pubkey();
  if (!key) return std::unexpected(MdmError::Trust{key.error()});
  // Reached only with a record for the configured gateway. With no pinned key its signature cannot
  // be checked, so the record is refused and not used unverified.
  if (!*key) {
    return std::unexpected(
        MdmError::InvalidConfig{"desktop_policy", "signed manifest has no gateway-bound signing key"});
  }
  // Must stay ahead of decode_payload: the payload is interpreted only once the envelope has been
  // verified with the pinned key.
  if (auto ok = gateway::manifest::verify_envelope((*record)->envelope, **key); !ok)
    return std::unexpected(MdmError::Manifest{ok.error()});
  auto manifest = gateway::manifest::decode_payload((*record)->envelope);
  if (!manifest) return std::unexpected(MdmError::Manifest{manifest.error()});
  return manifest->desktop_policy.settings;
}

// Walks the catalogue, not the operator's map, so entries come out in catalogue order. For each
// row the operator's value wins over the catalogue default, and a row with neither gets no entry.
MdmResult<Policy> resolved_settings(const OperatorSettings& operator_settings) {
  // Wraps the settings in a DesktopPolicy just to run its validate(). This also covers callers
  // that hand settings to claude_desktop_policy_with directly, without going through
  // verified_operator_policy.
  dp::DesktopPolicy checked{.schema_version = 1, .settings = operator_settings};
  if (auto ok = checked.validate(); !ok) return std::unexpected(MdmError::DesktopPolicy{ok.error()});
  auto catalog = dp::settings_catalog();
  if (!catalog) return std::unexpected(MdmError::ConfigJson{"desktop_policy", catalog.error().message()});
  Policy entries;
  for (const auto& row : catalog->settings) {
    // entries_with_policy appends the telemetry export entries itself. Without this skip, a row
    // such as "otlpEndpoint" that has a value would end up in the list twice.
    if (row.key.starts_with("otlp")) continue;
    const boost::json::value* value = nullptr;
    if (const auto it = operator_settings.find(row.key); it != operator_settings.end()) {
      value = &it->second.get();
    } else if (row.default_value) {
      value = &row.default_value->get();
    }
    // Comes before the key lookup, so a catalogue row without a value is passed over even if
    // kSettingKeys does not know it.
    if (value == nullptr) continue;
    const auto key = setting_key(row.key);
    // A catalogue row that has a value but no match in kSettingKeys fails the whole policy. A key
    // added to the catalogue therefore has to be added to that table as well, unless it starts
    // with "otlp".
    if (!key) return std::unexpected(MdmError::InvalidConfig{"desktop_policy", "unregistered setting " + row.key});
    entries.emplace_back(*key, converted(*value));
  }
  return entries;
}

// Extends the resolved settings with the telemetry export entries. The operator can influence only
// the log level and the traces switch; endpoint, protocol, authentication mode and content capture
// are set here whatever the operator's map holds.
MdmResult<Policy> entries_with_policy(const DesktopPolicyInputs& inputs, const OperatorSettings& operator_settings) {
  auto entries = resolved_settings(operator_settings);
  if (!entries) return entries;
  // Looks up the operator's raw value, null when there is none. The pointer refers into
  // operator_settings, which outlives its use here.
  const auto op = [&](std::string_view key) -> const boost::json::value* {
    const auto it = operator_settings.find(key);
    return it == operator_settings.end() ? nullptr : &it->second.get();
  };
  namespace ap = veltranquist_models::modules::api_paths;
  // Derived from the same base URL as the inference entries, so telemetry and inference go to the
  // same gateway.
  entries->emplace_back("otlpEndpoint", PolicyValue::string(ap::ApiPaths::otel_under(inputs.base_url)));
  entries->emplace_back("otlpProtocol", PolicyValue::string("http/protobuf"));
  entries->emplace_back("otlpAuthMode", PolicyValue::string("inference-credential"));
  const auto* level = op("otlpDesktopLogLevel");
  // The type is tested before as_string, which throws on another kind of value. A missing level or
  // one that is not a string becomes "info".
  entries->emplace_back(
      "otlpDesktopLogLevel",
      PolicyValue::string(level && level->is_string() ? std::string(level->as_string()) : std::string("info")));
  const auto* traces = op("otlpTracesEnabled");
  // Traces are on unless the operator set the boolean false.
  entries->emplace_back("otlpTracesEnabled",
                        PolicyValue::boolean(traces && traces->is_bool() ? traces->as_bool() : true));
  entries->emplace_back("otlpContentCapture", PolicyValue::json(boost::json::array()));
  return entries;
}

// Takes the operator settings as they are given and does not check where they came from;
// claude_desktop_policy is the entry point that verifies them first. The returned policy contains
// the gateway API key.
MdmResult<Policy> claude_desktop_policy_with(const DesktopPolicyInputs& inputs,
                                             const OperatorSettings& operator_settings) {
  std::vector<std::string> models;
  // Missing text and blank text are treated alike and select the default models. A JSON list that
  // is present but empty is kept as an empty list.
  const std::string_view models_text = inputs.models_json ? trim(*inputs.models_json) : std::string_view();
  if (!models_text.empty()) {
    // The text must be a JSON array of strings; anything else ends the build with an error that
    // names "inferenceModels", and the default is not used in its place.
    auto parsed = veltranquist_json::from_str<std::vector<std::string>>(models_text);
    if (!parsed) return std::unexpected(MdmError::ConfigJson{"inferenceModels", parsed.error().message()});
    models = std::move(*parsed);
  } else {
    models = default_inference_models();
  }
  Policy policy;
  policy.emplace_back("inferenceProvider", PolicyValue::string("gateway"));
  policy.emplace_back("inferenceGatewayBaseUrl", PolicyValue::string(inputs.base_url));
  policy.emplace_back("inferenceGatewayApiKey", PolicyValue::string(inputs.api_key));
  policy.emplace_back("inferenceGatewayAuthScheme", PolicyValue::string("bearer"));
  policy.emplace_back("inferenceModels", PolicyValue::json(string_array(models)));
  policy.emplace_back("disableEssentialTelemetry", PolicyValue::boolean(true));
  policy.emplace_back("disableNonessentialTelemetry", PolicyValue::boolean(true));
  policy.emplace_back("disableNonessentialServices", PolicyValue::boolean(false));
  policy.emplace_back("disableDeploymentModeChooser", PolicyValue::boolean(true));
  policy.emplace_back("isLocalDevMcpEnabled", PolicyValue::boolean(false));
  auto settings = entries_with_policy(inputs, operator_settings);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Moves the entries over one by one, which keeps their order. `settings` is not used after this.
  std::move(settings->begin(), settings->end(), std::back_inserter(policy));
  // Worked out for every policy, so an empty override or a blank environment list makes the whole
  // build fail.
  auto egress = cowork_egress_allowed_hosts(inputs.egress_override);
  if (!egress) return std::unexpected(MdmError::Egress{egress.error()});
  policy.emplace_back("coworkEgressAllowedHosts", PolicyValue::json(string_array(*egress)));
  policy.emplace_back("allowedWorkspaceFolders", workspace_folders());
  // With no headers the key is left out altogether, not written as an empty object.
  if (!inputs.inference_headers.empty()) {
    boost::json::object headers;
    // Assignment by name means that, should a name repeat, the last value is the one kept.
    for (const auto& [name, value] : inputs.inference_headers) headers[name] = value;
    policy.emplace_back("inferenceCustomHeaders", PolicyValue::json(std::move(headers)));
  }
  if (inputs.organization_uuid) {
    // A malformed identifier stops the build and is not dropped, so it cannot go unnoticed. The
    // value is added to the message as a JSON string.
    if (!is_uuid_like(*inputs.organization_uuid)) {
      std::string shown;
      obs::format::append_json_string(shown, *inputs.organization_uuid);
      return std::unexpected(
          MdmError::InvalidConfig{"deploymentOrganizationUuid", shown + " is not a hyphenated UUID"});
    }
    policy.emplace_back("deploymentOrganizationUuid", PolicyValue::string(*inputs.organization_uuid));
  }
  // No server list and an empty one differ: the first leaves "managedMcpServers" out, the second
  // writes an empty array.
  if (inputs.servers) {
    boost::json::array servers;
    // Each server is rendered with the API key that also goes into "inferenceGatewayApiKey", so
    // the two have to come from the same inputs.
    for (const auto& server : *inputs.servers) servers.emplace_back(policy_mcp::mcp_value(server, inputs.api_key));
    policy.emplace_back("managedMcpServers", PolicyValue::json(std::move(servers)));
  }
  return policy;
}

// An error from the verification is handed on as it is; there is no fallback to building the
// policy with empty operator settings.
MdmResult<Policy> claude_desktop_policy(const DesktopPolicyInputs& inputs) {
  auto operator_settings = verified_operator_policy();
  if (!operator_settings) return std::unexpected(std::move(operator_settings.error()));
  return claude_desktop_policy_with(inputs, *operator_settings);
}

// Adds the context variants to the host's models and passes the result on as JSON text, the form
// in which DesktopPolicyInputs takes models. The host's own models keep their order and come
// first.
MdmResult<Policy> desktop_policy(const profile_inputs::HostProfileInputs& inputs,
                                 const std::optional<std::vector<std::string>>& egress_override) {
  std::vector<std::string> models = inputs.models;
  // The variants are computed from inputs.models, not from the list that grows in the loop. The
  // search runs over the growing list, so a variant is added once, even if it is already among the
  // host's models or is returned twice.
  for (auto& variant : gateway::model_view::with_context_variants(inputs.models, inputs.model_limits)) {
    if (std::find(models.begin(), models.end(), variant) == models.end()) models.push_back(std::move(variant));
  }
  DesktopPolicyInputs desktop{
      .models_json = veltranquist_json::to_string(models),
      .base_url = inputs.base_url,
      .api_key = inputs.api_key,
      .inference_headers = inputs.inference_headers,
      .egress_override = egress_override,
      .organization_uuid = inputs.organization_uuid,
      .servers = inputs.servers,
  };
  return claude_desktop_policy(desktop);
}

// Compares number by number and not as text, so "1.10" satisfies a minimum of "1.9". If either
// version cannot be parsed the answer is false.
bool supports_version(std::string_view installed, std::string_view minimum) {
  auto have = version_pieces(installed);
  auto need = version_pieces(minimum);
  for (const auto& [text, pieces] : {std::pair{installed, &have}, std::pair{minimum, &need}}) {
    // `pieces` points at `have` or `need`, so this tests the optional. Both are known to hold a
    // value after the loop, which the code below relies on.
    if (!*pieces) {
      obs::warn(kVersionTarget, "invalid Desktop version",
                {{"error", "version pieces must be unsigned integers"}, {"version", std::string(text)}});
      return false;
    }
  }
  // The shorter version is padded with zeros, because the vector comparison ranks a shorter prefix
  // lower. "1.2" against a minimum of "1.2.0" becomes {1, 2, 0} on both sides and passes; without
  // padding it would fail.
  const std::size_t n = std::max(have->size(), need->size());
  have->resize(n, 0);
  need->resize(n, 0);
  return *have >= *need;
}

// Tries the system-wide app first, then the one in the user's home, and returns the first version
// text that is not blank. The text is only trimmed here; supports_version decides whether it is a
// proper version.
std::optional<std::string> installed_desktop_version_with(config::store::tools::ToolRunner& tools,
                                                          const std::optional<std::filesystem::path>& home) {
  // Without a home folder nothing is looked up, not even the system-wide app.
  if (!home) return std::nullopt;
  const std::vector<std::filesystem::path> candidates{"/Applications/Claude.app", *home / "Applications/Claude.app"};
  for (const auto& app : candidates) {
    auto run = tools.run("/usr/libexec/PlistBuddy",
                         {"-c", "Print :CFBundleShortVersionString", (app / "Contents/Info.plist").string()});
    // The tool could not be run at all. The second candidate needs the same tool, so the search
    // ends here.
    if (!run) {
      obs::warn(kVersionTarget, "could not inspect Desktop version", {{"error", run.error().message()}});
      return std::nullopt;
    }
    // PlistBuddy ran but reported a failure, for example because there is no app at this place.
    // That is an ordinary case, so the next candidate is tried without a warning.
    if (run->status != 0) continue;
    if (!sysproc::is_valid_utf8(run->out)) {
      obs::warn(kVersionTarget, "invalid Desktop version encoding", {{"error", "output is not valid UTF-8"}});
      return std::nullopt;
    }
    const auto version = trim(run->out);
    if (!version.empty()) return std::string(version);
  }
  return std::nullopt;
}

std::optional<std::string> installed_desktop_version() {
  const auto& env = *environment::current();
  std::optional<std::filesystem::path> home;
  // An empty home counts as none; otherwise the second candidate would become a path relative to
  // the working directory.
  if (env.home && !env.home->empty()) home = *env.home;
  return installed_desktop_version_with(*config::store::tools::system_tool_runner(), home);
}

// A hyphenated UUID has 32 hex digits and 4 hyphens, 36 characters in all. The two cheap counts
// fix that layout, and Uuid::parse then decides on the rest.
bool is_uuid_like(std::string_view text) {
  return text.size() == 36 && std::count(text.begin(), text.end(), '-') == 4 &&
         veltranquist_identifiers::Uuid::parse(text).has_value();
}

}  // namespace veltranquist_bridge::install::mdm::desktop_policy
