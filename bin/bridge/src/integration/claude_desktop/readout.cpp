/*
 * Reads back the managed policy and builds the desired policy in the same textual form, so that
 * the two can be compared key by key. policy_keys names what to read, and managed_policy_readout
 * looks each key up in one property list file, then in the store. On the other side
 * reg_profile::desired turns the profile inputs into entries with a role. Both sides must treat
 * the gateway key alike, which is why both go through secret_fingerprint.
 */
#include <veltranquist_bridge/integration/claude_desktop/readout.hpp>

#include <algorithm>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/store/plutil.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/install/mdm/desktop_policy.hpp>
#include <veltranquist_bridge/install/mdm/payload.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::integration::claude_desktop {

namespace {

namespace fs = std::filesystem;
using config::cat;

// The count is part of the type: one entry too many does not compile, but one too few leaves an
// empty name at the end, which would be read as a key. Change the number together with the list.
constexpr std::array<std::string_view, 28> kReadKeys{"inferenceProvider",
                                                     "inferenceGatewayBaseUrl",
                                                     "inferenceGatewayApiKey",
                                                     "inferenceGatewayAuthScheme",
                                                     "inferenceCustomHeaders",
                                                     "inferenceModels",
                                                     "modelPrefer1mContext",
                                                     "allowedWorkspaceFolders",
                                                     "managedMcpServers",
                                                     "inferenceStreamIdleTimeoutSec",
                                                     "modelDiscoveryEnabled",
                                                     "alwaysStartWithDefaultModel",
                                                     "builtinToolPolicy",
                                                     "toolSearchEnabled",
                                                     "disableBundledSkills",
                                                     "chatAdvancedFileAnalysisEnabled",
                                                     "mcpToolTimeoutSec",
                                                     "disableAutoUpdates",
                                                     "autoUpdaterEnforcementHours",
                                                     "relaunchEnforcementHours",
                                                     "configRecheckIntervalMinutes",
                                                     "otlpDesktopLogLevel",
                                                     "otlpContentCapture",
                                                     "otlpTracesEnabled",
                                                     "deploymentDisplayName",
                                                     "otlpEndpoint",
                                                     "otlpProtocol",
                                                     "otlpAuthMode"};
// Keys the policy always writes that the first table does not read.
constexpr std::array<std::string_view, 7> kPolicyOnlyKeys{"disableEssentialTelemetry",   "disableNonessentialTelemetry",
                                                          "disableNonessentialServices", "disableDeploymentModeChooser",
                                                          "isLocalDevMcpEnabled",        "coworkEgressAllowedHosts",
                                                          "deploymentOrganizationUuid"};

std::string trimmed(std::string_view s) { return std::string(veltranquist_identifiers::ascii::trim(s)); }

// Trimming first makes a key stored with a trailing line break give the same fingerprint as the
// desired one without it.
std::string secret_fingerprint(std::string_view compared) { return proxy::secret::fingerprint(trimmed(compared)); }

// Starts from a fresh readout, so a failure late in the key loop also drops the source and the
// values gathered before it.
PolicyReadout failed(std::string text) {
  PolicyReadout r;
  r.read_error = std::move(text);
  return r;
}

}  // namespace

// The array ["a","b"] is shown as a, b but compared as JSON, so a comma inside an item cannot make
// two different lists look equal. The boolean true gives true for both texts. An empty array
// passes the all-strings test and is shown as empty text but compared as [].
PlistValueTexts plist_value_texts(const boost::json::value& value) {
  if (value.is_string()) return PlistValueTexts::same(std::string(value.get_string()));
  const std::string json = veltranquist_json::raw_to_string(value);
  if (value.is_array()) {
    const auto& items = value.get_array();
    if (std::all_of(items.begin(), items.end(), [](const auto& v) { return v.is_string(); })) {
      std::string shown;
      for (const auto& item : items) shown += cat(shown.empty() ? "" : ", ", std::string_view(item.get_string()));
      return {shown, json};
    }
  }
  return PlistValueTexts::same(json);
}

ReadoutSources ReadoutSources::for_bridge() {
  ReadoutSources s;
  // An unset or empty system_root leaves the default root in place. The user name below is a
  // function, so it is looked up when a readout is made, not here.
  if (const auto& root = environment::current()->system_root; root && !root->empty()) s.root.root = *root;
  s.user_name = [] { return config::store::user_database_name(); };
  s.tools = std::make_shared<config::store::tools::PlutilStandIn>();
  s.store = config::store::managed_policy_store();
  return s;
}

std::vector<std::string> policy_keys(const drift::DesiredProfile* desired) {
  std::vector<std::string> keys(kReadKeys.begin(), kReadKeys.end());
  keys.insert(keys.end(), kPolicyOnlyKeys.begin(), kPolicyOnlyKeys.end());
  // Adding the desired keys makes sure each of them is looked up even when neither table has it;
  // the duplicates this can create are removed below.
  if (desired) {
    for (const auto& entry : desired->entries()) keys.push_back(entry.key);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

PolicyReadout managed_policy_readout(const std::vector<std::string>& keys, const ReadoutSources& sources) {
  const fs::path prefs = sources.root.resolve("/Library/Managed Preferences");
  const std::string file = cat(kDomain, ".plist");
  std::vector<fs::path> candidates;
  // The name becomes a folder in the path, so one that fails is_safe_user_name is left out, as is
  // a missing one; only the machine-wide file is then tried.
  if (auto name = sources.user_name ? sources.user_name() : std::nullopt;
      name && config::store::is_safe_user_name(*name)) {
    candidates.push_back(prefs / *name / file);
  }
  candidates.push_back(prefs / file);

  PolicyReadout readout;
  boost::json::object values;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    const bool exists = fs::exists(candidate, ec);
    // exists returns false on an error too; without this test a file that cannot be examined would
    // pass for a missing one.
    if (ec) return failed(cat(candidate.string(), ": ", fsutil::IoError(ec, ec.message()).message()));
    if (!exists) continue;
    auto run = sources.tools->run("/usr/bin/plutil", {"-convert", "json", "-o", "-", candidate.string()});
    if (!run) return failed(cat(candidate.string(), ": run plutil: ", run.error().message()));
    if (run->status != 0) {
      return failed(cat(candidate.string(), ": plutil exited ", run->status, ": ",
                        config::store::tools::tool_stderr_text(run->err)));
    }
    auto parsed = veltranquist_json::parse_raw(run->out);
    if (!parsed) return failed(cat(candidate.string(), ": ", parsed.error().message()));
    if (!parsed->is_object())
      return failed(cat(candidate.string(), ": the converted property list is not a dictionary"));
    // The first file that exists supplies all the file values and ends the loop: a key missing
    // from the per-user file is not sought in the machine-wide one but goes to the store below.
    // With no file, values stays empty and the store is asked for each key.
    values = std::move(parsed->get_object());
    readout.source = candidate;
    break;
  }

  for (const auto& key : keys) {
    std::optional<PlistValueTexts> texts;
    if (const auto* v = values.if_contains(key)) {
      texts = plist_value_texts(*v);
    } else {
      auto stored = sources.store->read_managed_policy(key);
      if (!stored) return failed(cat("read managed policy key ", key, ": ", stored.error().message()));
      if (*stored) {
        // Stored text that is blank after trimming counts as unset, so the key is left out of both
        // maps.
        std::string text = trimmed(**stored);
        if (!text.empty()) texts = PlistValueTexts::same(std::move(text));
      }
    }
    if (!texts) continue;
    if (key == kSecretKey) {
      // Only characters that are not white space are counted: the text "ab c" with a line break
      // after it is shown as 3 chars. Neither map receives the key's own text.
      const auto visible = std::count_if(texts->shown.begin(), texts->shown.end(),
                                         [](char c) { return !veltranquist_identifiers::ascii::is_white_space(c); });
      readout.api_key_fingerprint = secret_fingerprint(texts->compared);
      readout.shown[key] = cat("<present, ", visible, " chars>");
      readout.compared[key] = *readout.api_key_fingerprint;
    } else {
      readout.shown[key] = std::move(texts->shown);
      readout.compared[key] = std::move(texts->compared);
    }
  }
  return readout;
}

std::vector<std::string> policy_summary(const PolicyReadout& readout) {
  std::vector<std::string> lines{"source: " + (readout.source ? readout.source->string() : "<no managed policy>")};
  if (readout.read_error) lines.push_back("read error: " + *readout.read_error);
  if (readout.api_key_fingerprint) lines.push_back("api key fingerprint: " + *readout.api_key_fingerprint);
  // Only the shown texts are printed, so the gateway key stays masked here; the map yields its
  // keys sorted by name.
  for (const auto& [key, shown] : readout.shown) lines.push_back(key + " = " + shown);
  return lines;
}

namespace reg_profile {

install::mdm::MdmResult<std::vector<std::pair<std::string, std::string>>> profile_entries(
    const install::profile_inputs::HostProfileInputs& inputs) {
  // This is the same call that generate_profile makes, so the expected entries and the profile
  // document start from the same policy.
  auto policy = install::mdm::desktop_policy::desktop_policy(inputs, std::nullopt);
  if (!policy) return std::unexpected(std::move(policy.error()));
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto& value : install::mdm::payload::reg_values(*policy))
    entries.emplace_back(std::move(value.key), std::move(value.data));
  return entries;
}

install::mdm::MdmResult<drift::DesiredProfile> desired(const install::profile_inputs::HostProfileInputs& inputs) {
  auto entries = profile_entries(inputs);
  if (!entries) return std::unexpected(std::move(entries.error()));
  drift::DesiredProfile profile;
  for (auto& [key, value] : *entries) {
    // The value must be formed just as managed_policy_readout forms its compared text for this
    // key, or an unchanged key would look like drift. The other named keys differ only in their
    // role; the rest take the default of push.
    if (key == kSecretKey) {
      profile.push(key, secret_fingerprint(value), drift::EntryRole::Credential);
    } else if (key == "inferenceGatewayBaseUrl") {
      profile.push(key, std::move(value), drift::EntryRole::GatewayUrl);
    } else if (key == "inferenceModels") {
      profile.push(key, std::move(value), drift::EntryRole::Models);
    } else if (key == "managedMcpServers") {
      profile.push(key, std::move(value), drift::EntryRole::McpServers);
    } else {
      profile.push(key, std::move(value));
    }
  }
  return profile;
}

}  // namespace reg_profile

}  // namespace veltranquist_bridge::integration::claude_desktop
