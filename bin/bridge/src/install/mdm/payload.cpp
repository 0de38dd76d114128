/*
 * Renders the Claude Desktop policy and the bridge's trust record in the forms the platforms take:
 * property lists, a configuration profile, registry values and explanatory snippets. The policy
 * path runs from the loopback secret through the profile facts to an ordered Policy, which
 * plist_body writes as keys and values for both the preferences file and the profile. The trust
 * record is made from a signing key and the gateway in the configuration, and always goes under
 * the bridge's own domain. Templates are filled by plain text replacement, so values must be
 * escaped beforehand and the order of the replacements matters.
 */
#include <veltranquist_bridge/install/mdm/payload.hpp>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::install::mdm::payload {

namespace {

using config::cat;
using desktop_policy::PolicyValue;

// Closes the plist element that the document header opens, so header and footer are used as a
// pair.
constexpr std::string_view kFooter = "</plist>\n";

// Replaces every occurrence of `from` in `text`.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not expanded again and the loop ends. The searched text must not be empty, since find would
  // then match at every position without end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The two block placeholders bring their own line breaks, so an empty bridge payload leaves no
// blank line. {policy_body} has to stay ahead of {bridge_payload}, because build_mobileconfig
// searches for them in that order.
constexpr std::string_view kMobileconfig =
    "<dict>\n"
    "  <key>PayloadContent</key>\n"
    "  <array>\n"
    "    <dict>\n"
    "      <key>PayloadType</key><string>com.anthropic.claudefordesktop</string>\n"
    "      <key>PayloadIdentifier</key><string>{inner_payload_identifier}</string>\n"
    "      <key>PayloadUUID</key><string>{inner_uuid}</string>\n"
    "      <key>PayloadDisplayName</key><string>Veltranquist Bridge Inference Gateway</string>\n"
    "      <key>PayloadEnabled</key><true/>\n"
    "      <key>PayloadVersion</key><integer>1</integer>\n"
    "{policy_body}    </dict>\n"
    "{bridge_payload}  </array>\n"
    "  <key>PayloadType</key><string>Configuration</string>\n"
    "  <key>PayloadIdentifier</key><string>{outer_payload_identifier}</string>\n"
    "  <key>PayloadUUID</key><string>{outer_uuid}</string>\n"
    "  <key>PayloadDisplayName</key><string>veltranquist-bridge inference routing</string>\n"
    "  <key>PayloadDescription</key><string>Routes Veltranquist Bridge inference through the local bridge "
    "proxy.</string>\n"
    "  <key>PayloadOrganization</key><string>{organization}</string>\n"
    "  <key>PayloadScope</key><string>System</string>\n"
    "  <key>PayloadVersion</key><integer>1</integer>\n"
    "  <key>PayloadRemovalDisallowed</key><false/>\n"
    "</dict>\n";

// Its indentation makes it a second element of the PayloadContent array, beside the Claude
// payload.
constexpr std::string_view kBridgePayload =
    "    <dict>\n"
    "      <key>PayloadType</key><string>{bridge_domain}</string>\n"
    "      <key>PayloadIdentifier</key><string>{bridge_payload_identifier}</string>\n"
    "      <key>PayloadUUID</key><string>{bridge_uuid}</string>\n"
    "      <key>PayloadDisplayName</key><string>Bridge manifest signing key</string>\n"
    "      <key>PayloadEnabled</key><true/>\n"
    "      <key>PayloadVersion</key><integer>1</integer>\n"
    "      <key>manifestTrust</key><string>{pubkey}</string>\n"
    "    </dict>\n";

// Text for people to read, with placeholders where the secret and the key belong. {gateway} occurs
// twice, as the base URL and inside the trust record; the record's other braces stay, since only
// whole placeholder names are replaced.
constexpr std::string_view kMacOsSnippet =
    "Domain: com.anthropic.claudefordesktop\n"
    "Format: .mobileconfig (managed preference)\n"
    "\n"
    "<dict>\n"
    "  <key>inferenceProvider</key>\n"
    "  <string>gateway</string>\n"
    "  <key>inferenceGatewayBaseUrl</key>\n"
    "  <string>{gateway}</string>\n"
    "  <key>inferenceGatewayApiKey</key>\n"
    "  <string>&lt;loopback-secret-from-~/Library/Application Support/veltranquist/bridge-loopback.key&gt;</string>\n"
    "  <key>inferenceGatewayAuthScheme</key>\n"
    "  <string>bearer</string>\n"
    "  <key>disableEssentialTelemetry</key>\n"
    "  <string>true</string>\n"
    "  <key>disableNonessentialTelemetry</key>\n"
    "  <string>true</string>\n"
    "  <key>disableNonessentialServices</key>\n"
    "  <string>false</string>\n"
    "  <key>disableAutoUpdates</key>\n"
    "  <string>true</string>\n"
    "  <key>disableDeploymentModeChooser</key>\n"
    "  <string>true</string>\n"
    "  <!-- Optional. Omit for unrestricted egress (the default). Loopback-only is\n"
    "       the air-gapped/regulated posture; apply it with\n"
    "       `install --apply --egress-allowed-hosts loopback` so the Bridge keeps\n"
    "       this payload in step.\n"
    "  <key>coworkEgressAllowedHosts</key>\n"
    "  <array>\n"
    "    <string>127.0.0.1</string>\n"
    "  </array>\n"
    "  -->\n"
    "</dict>\n"
    "\n"
    "The bridge's own manifest signing key is a second managed domain, not a key in\n"
    "Claude's (Claude Desktop ignores keys it does not know and logs a warning):\n"
    "Domain: io.veltranquist.{config_dir}\n"
    "<dict>\n"
    "  <key>manifestTrust</key>\n"
    "  <string>{&quot;gateway&quot;:&quot;{gateway}&quot;,&quot;key&quot;:&quot;&lt;base64-ed25519-signing-key&gt;"
    "&quot;,&quot;source&quot;:&quot;policy&quot;}</string>\n"
    "</dict>\n";

// Only {workspace} and {config_dir} are filled in. The gateway stays a literal <gateway-url>, so
// the gateway argument of snippet() does not affect this text.
constexpr std::string_view kWindowsSnippet =
    "Registry key: HKLM\\SOFTWARE\\Policies\\Claude (machine-wide; HKCU as per-user fallback)\n"
    "Format: .reg \xE2\x80\x94 distribute via Group Policy, Intune, or any MDM that imports .reg files\n"
    "\n"
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Claude]\n"
    "\"disableEssentialTelemetry\"=\"true\"\n"
    "\"disableNonessentialTelemetry\"=\"true\"\n"
    "\"disableNonessentialServices\"=\"false\"\n"
    "\"disableAutoUpdates\"=\"true\"\n"
    "\"disableDeploymentModeChooser\"=\"true\"\n"
    "\"isLocalDevMcpEnabled\"=\"false\"\n"
    "\"allowedWorkspaceFolders\"=\"[{\\\"path\\\":\\\"~/{workspace}\\\",\\\"isDefaultSelected\\\":true},"
    "{\\\"path\\\":\\\"~\\\",\\\"isDefaultSelected\\\":false}]\"\n"
    "; Optional: restrict which hosts Cowork may reach. Omit for unrestricted egress\n"
    "; (the default). Loopback-only is the air-gapped/regulated posture; apply it with\n"
    "; `install --apply --egress-allowed-hosts loopback` so the Bridge keeps the value\n"
    "; in step with this key.\n"
    "; \"coworkEgressAllowedHosts\"=\"[\\\"127.0.0.1\\\"]\"\n"
    "; Optional: identify this deployment to your org for telemetry/support.\n"
    "; Omit to use Anthropic's shared placeholder UUID. Standard hyphenated form only.\n"
    "; \"deploymentOrganizationUuid\"=\"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx\"\n"
    "; The bridge's own manifest signing key lives under the brand's key, not Claude's\n"
    "; (Claude Desktop ignores keys it does not know and logs a warning for them):\n"
    "; [HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\{config_dir}]\n"
    "; \"manifestTrust\"=\"{\\\"gateway\\\":\\\"<gateway-url>\\\",\\\"key\\\":\\\"<base64-ed25519-signing-key>\\\","
    "\\\"source\\\":\\\"policy\\\"}\"\n"
    "; inferenceProvider, inferenceGatewayBaseUrl, inferenceGatewayApiKey,\n"
    "; inferenceGatewayAuthScheme and inferenceModels are written into this policy key\n"
    "; as one block by `install --apply` and re-asserted on every Bridge sync, so a\n"
    "; rotated loopback secret self-heals. Do not pin them here: a gateway provider\n"
    "; with no base URL makes Cowork refuse to start any task.\n";

}  // namespace

std::string xml_escape(std::string_view text) {
  // The property-list writer's escaping leaves the apostrophe; attribute-safe text wants it too.
  std::string out = config::store::plist::escape(text);
  // Has to follow the general escaping, which would turn the ampersand of an earlier "&apos;" into
  // "&amp;apos;".
  replace_all(out, "'", "&apos;");
  return out;
}

// Each call returns whole lines ending in a line break, and nested values are written two spaces
// deeper. With an empty indent, {"a":[1]} becomes a dict, below it the key a and an array at two
// spaces, and the integer 1 at four.
std::string plist_value(const boost::json::value& value, std::string_view indent) {
  const std::string child = cat(indent, "  ");
  switch (value.kind()) {
    // Property lists have no null, so an empty string takes its place and the key before it keeps
    // a value.
    case boost::json::kind::null: return cat(indent, "<string></string>\n");
    // A boolean inside a JSON value becomes a real plist boolean, unlike PolicyValue::Bool in
    // plist_body, which is written as a string.
    case boost::json::kind::bool_: return cat(indent, value.get_bool() ? "<true/>\n" : "<false/>\n");
    case boost::json::kind::double_: return cat(indent, "<real>", veltranquist_json::raw_to_string(value), "</real>\n");
    case boost::json::kind::int64:
    // Signed and unsigned integers share one element, as the plist form does not tell them apart.
    case boost::json::kind::uint64:
      return cat(indent, "<integer>", veltranquist_json::raw_to_string(value), "</integer>\n");
    case boost::json::kind::string: return cat(indent, "<string>", xml_escape(value.get_string()), "</string>\n");
    case boost::json::kind::array: {
      std::string out = cat(indent, "<array>\n");
      for (const auto& item : value.get_array()) out += plist_value(item, child);
      return out + cat(indent, "</array>\n");
    }
    case boost::json::kind::object: {
      std::string out = cat(indent, "<dict>\n");
      for (const auto& member : value.get_object()) {
        // A key must be followed directly by its value, so the two are appended together and at
        // the same depth.
        out += cat(child, "<key>", xml_escape(member.key()), "</key>\n");
        out += plist_value(member.value(), child);
      }
      return out + cat(indent, "</dict>\n");
    }
  }
  // Not reached for the kinds listed above; it gives the function a result after the switch.
  return {};
}

// Writes the pairs in policy order without a surrounding dict, so that callers can place them
// inside a dict of their own; the indent must match that place.
std::string plist_body(const Policy& policy, std::string_view indent) {
  struct Visitor {
    std::string_view indent;
    std::string operator()(const PolicyValue::String& s) const {
      return cat(indent, "<string>", xml_escape(s.text), "</string>\n");
    }
    // A policy boolean goes out as the string "true" or "false", the same words reg_values uses
    // and the snippets show.
    std::string operator()(const PolicyValue::Bool& b) const {
      return cat(indent, "<string>", b.value ? "true" : "false", "</string>\n");
    }
    std::string operator()(const PolicyValue::Json& j) const { return plist_value(j.value, indent); }
  };
  std::string out;
  for (const auto& [key, value] : policy) {
    out += cat(indent, "<key>", xml_escape(key), "</key>\n");
    out += std::visit(Visitor{indent}, value.value);
  }
  return out;
}

// Every value becomes REG_SZ text, whatever its type: true is stored as "true", and a JSON list of
// one host "*" as the text ["*"]. Nothing is escaped here, so a caller that writes a .reg file or
// a command line must quote the data itself.
std::vector<RegValue> reg_values(const Policy& policy) {
  struct Visitor {
    std::string operator()(const PolicyValue::String& s) const { return s.text; }
    std::string operator()(const PolicyValue::Bool& b) const { return b.value ? "true" : "false"; }
    std::string operator()(const PolicyValue::Json& j) const { return veltranquist_json::raw_to_string(j.value); }
  };
  std::vector<RegValue> out;
  for (const auto& [key, value] : policy)
    out.push_back({std::string(key), "REG_SZ", std::visit(Visitor{}, value.value)});
  return out;
}

// Derives the UUID from the identifier alone, so the same identifier gives the same UUID on every
// run and machine, and a profile built again keeps its identity. Changing an identifier therefore
// changes its UUID too.
std::string payload_uuid(std::string_view identifier) {
  // 32 of the 64 hex digits are kept, which is what the groups below use up: 8 + 4 + 4 + 4 + 12.
  std::string hex = hash::sha256_hex(identifier).substr(0, 32);
  for (auto& c : hex) {
    // Only the letters change, for example "3f" to "3F"; digits pass through.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return cat(hex.substr(0, 8), "-", hex.substr(8, 4), "-", hex.substr(12, 4), "-", hex.substr(16, 4), "-",
             hex.substr(20, 12));
}

// The shared source of the policy text for the preferences file and the profile, which differ only
// in the indent they pass.
MdmResult<std::string> desktop_policy_body(const MdmContext& context, std::string_view indent) {
  // The secret's value is not used here. Asking for it first lets a failure be reported as an Io
  // error with the secret's path, or an empty path when that is unknown, before the facts are
  // loaded.
  if (auto secret = context.endpoint.secret_or_mint(); !secret) {
    return std::unexpected(MdmError::Io{
        "read loopback secret", proxy::secret::secret_path().value_or(std::filesystem::path()), secret.error()});
  }
  auto facts = profile_inputs::ProfileFacts::load(context.endpoint, context.registry, context.overrides);
  if (!facts) return std::unexpected(MdmError::ProfileFacts{facts.error()});
  // The facts serve several hosts, so the inputs are narrowed to Claude Desktop; the egress
  // override comes from the context and not from the facts.
  auto policy = desktop_policy::desktop_policy(facts->inputs_for(veltranquist_models::HostKind::ClaudeDesktop),
                                               context.egress_override);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return plist_body(*policy, indent);
}

// The indent of two spaces puts the entries one level inside the dict written here.
MdmResult<std::string> build_prefs_plist(const MdmContext& context) {
  auto body = desktop_policy_body(context, "  ");
  if (!body) return body;
  return cat(config::store::plist::kDocumentHeader, "<dict>\n", *body, "</dict>\n", kFooter);
}

// Without a key the result is an empty list and not an error; with one it holds exactly one value,
// the trust record as JSON text. An error means the record could not be made from this gateway and
// key.
MdmResult<std::vector<RegValue>> bridge_policy_values(const std::optional<std::string>& key, std::string_view gateway) {
  if (!key) return std::vector<RegValue>{};
  auto record = config::trust::TrustRecord::create(gateway, *key, config::trust::PinSource::Policy);
  if (!record) return std::unexpected(MdmError::Trust{record.error()});
  return std::vector<RegValue>{{"manifestTrust", "REG_SZ", veltranquist_json::to_string(*record)}};
}

namespace {

// The trust record's text for the configured gateway, escaped for XML.
MdmResult<std::string> escaped_trust(std::string_view key) {
  auto config = config::Config::load();
  if (!config) return std::unexpected(MdmError::Config{config.error()});
  // The record is bound to the gateway of the loaded configuration, so that configuration must be
  // readable even though the key is passed in.
  auto values = bridge_policy_values(std::string(key), config->gateway());
  if (!values) return std::unexpected(std::move(values.error()));
  // front() is valid because a key was passed, so the list has its one value. The escaping is
  // needed for the quotes of the JSON text.
  return xml_escape(values->front().data);
}

}  // namespace

// The trust text arrives escaped and must not be escaped again, or the reader would get the entity
// names in place of the quotes.
MdmResult<std::string> build_bridge_prefs_plist(std::string_view key) {
  auto trust = escaped_trust(key);
  if (!trust) return trust;
  return cat(config::store::plist::kDocumentHeader, "<dict>\n", "  <key>manifestTrust</key><string>", *trust,
             "</string>\n", "</dict>\n", kFooter);
}

// Without a key the profile carries just the Claude payload. Both parts are built before the
// template is filled, so an error in either returns no half-filled profile.
MdmResult<std::string> build_mobileconfig(const MdmContext& context, const std::optional<std::string>& key) {
  std::string bridge;
  if (key) {
    auto trust = escaped_trust(*key);
    if (!trust) return trust;
    bridge = std::string(kBridgePayload);
    replace_all(bridge, "{bridge_domain}", xml_escape(config::store::bridge_policy_domain()));
    replace_all(bridge, "{bridge_payload_identifier}", kPolicyPayloadIdentifier);
    replace_all(bridge, "{bridge_uuid}", payload_uuid(kPolicyPayloadIdentifier));
    // Filled last, so that the record's text is not searched for the other placeholders.
    replace_all(bridge, "{pubkey}", *trust);
  }
  auto body = desktop_policy_body(context, "      ");
  if (!body) return body;
  std::string text(kMobileconfig);
  replace_all(text, "{inner_payload_identifier}", kInferencePayloadIdentifier);
  replace_all(text, "{outer_payload_identifier}", kProfileIdentifier);
  // The inner and outer UUIDs come from different identifiers, which keeps the payload and the
  // profile around it distinct.
  replace_all(text, "{inner_uuid}", payload_uuid(kInferencePayloadIdentifier));
  replace_all(text, "{outer_uuid}", payload_uuid(kProfileIdentifier));
  replace_all(text, "{organization}", xml_escape(brand::get().vendor));
  // The body and the bridge payload go in last, so their texts are never searched.
  const auto body_at = text.find("{policy_body}");
  // The template must contain the placeholder: otherwise body_at would be npos and replace would
  // throw.
  text.replace(body_at, std::string_view("{policy_body}").size(), *body);
  // Starts behind the inserted body: if that begins at 900 and is 2000 characters long, the search
  // starts at 2900, so the same words inside the body are not taken for the placeholder.
  const auto bridge_at = text.find("{bridge_payload}", body_at + body->size());
  // An empty bridge text simply removes the placeholder.
  text.replace(bridge_at, std::string_view("{bridge_payload}").size(), bridge);
  return cat(config::store::plist::kDocumentHeader, text, kFooter);
}

// Builds the explanation shown for one system and installs nothing; without a gateway the brand's
// default URL is used.
std::string snippet(SnippetOs os, const std::optional<std::string>& gateway) {
  const auto& b = brand::get();
  const std::string url = gateway.value_or(std::string(b.default_gateway_url));
  const std::string config_dir(b.short_name);
  switch (os) {
    case SnippetOs::MacOs: {
      std::string text(kMacOsSnippet);
      replace_all(text, "{config_dir}", config_dir);
      // The URL goes in after {config_dir}, so its text is not searched for that placeholder.
      replace_all(text, "{gateway}", url);
      return text;
    }
    case SnippetOs::Windows: {
      std::string text(kWindowsSnippet);
      replace_all(text, "{workspace}", b.workspace_dir_name);
      replace_all(text, "{config_dir}", config_dir);
      return text;
    }
    case SnippetOs::Linux:
      // The credential-helper call is plain text here; it runs in the shell that later sources
      // env.sh, so no token appears in the snippet.
      return cat("Anthropic does not document an MDM format for Linux, so `", b.slug, " install --apply`\n",
                 "writes the equivalent environment instead:\n", "\n", "  $XDG_CONFIG_HOME/", config_dir,
                 "/env.sh   exports the two variables below\n",
                 "  ~/.profile                             a managed block sourcing that file\n", "\n",
                 "export ANTHROPIC_BASE_URL=", url, "\n", "export ANTHROPIC_AUTH_TOKEN=$(", b.slug,
                 " credential-helper --host claude-code)\n", "\n",
                 "The token is the claude-code host token, derived at eval time, so a rotated\n",
                 "loopback secret needs no rewrite. Rerun with --apply to write these directly.\n");
  }
  // Not reached for the three systems above.
  return {};
}

}  // namespace veltranquist_bridge::install::mdm::payload
