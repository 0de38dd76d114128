/*
 * Builds the OpenCode settings that route it through the bridge, merges them into the user's
 * `opencode.json`, takes them out again and reads them back for comparison. `generate_profile`
 * puts the token and the rendered settings in one record file, which `install_profile_into`
 * consumes. Installing strips the bridge's earlier entries before adding new ones, and removal
 * uses the same strip functions. `desired` and `read_installed` both go through
 * `read_profile_keys`, so the two sides of a drift check are worded alike. When an administrator's
 * file already defines the provider, only the token is installed and compared.
 */
#include <veltranquist_bridge/integration/opencode/config.hpp>

#include <algorithm>
#include <system_error>

#include <boost/json/serialize.hpp>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/host_app/generated_profile.hpp>
#include <veltranquist_bridge/integration/mcp_sidecar.hpp>
#include <veltranquist_bridge/integration/opencode/resources.hpp>
#include <veltranquist_bridge/machine_root.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::integration::opencode {

using config::cat;
namespace generated = integration::host_app::generated_profile;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kProfileStem = "opencode-bridge-opencode";

boost::json::string_view jv(std::string_view s) { return {s.data(), s.size()}; }

// JSON's grammar has no place for a byte order mark, so one is dropped here before parsing.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

using veltranquist_json::is_blank;

std::string trim(std::string_view s) { return std::string(veltranquist_json::trim_white_space(s)); }

// An override replaces the home folder and `below_home` together: override /x gives /x/opencode,
// while home /home/u with ".config" gives /home/u/.config/opencode. With neither, the path is
// relative to the working directory.
Path home_relative(std::optional<Path> override_dir, std::string_view below_home) {
  if (override_dir) return *override_dir / "opencode";
  if (auto home = basedirs::home_dir()) return *home / below_home / "opencode";
  return Path(below_home) / "opencode";
}

bool defines_provider(const boost::json::object& doc) {
  for (std::string_view member : {"providers", "provider"}) {
    if (auto it = doc.find(jv(member));
        it != doc.end() && it->value().is_object() && it->value().as_object().contains(jv(kProvider))) {
      return true;
    }
  }
  return false;
}

// The member's text as the probe shows it.
std::string value_text(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  if (const auto* o = v.if_object()) {
    // An object is shown by its member names alone, sorted so that their order in the file does
    // not matter: {"b": 1, "a": 2} gives "a, b".
    std::vector<std::string> names;
    for (const auto& m : *o) names.emplace_back(m.key());
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    return joined;
  }
  return boost::json::serialize(v);
}

const boost::json::value* find_dotted(const boost::json::object& doc, std::string_view key) {
  const boost::json::object* node = &doc;
  const boost::json::value* found = nullptr;
  for (const auto& seg : file_ops::split_dotted(key)) {
    if (!node) return nullptr;
    auto it = node->find(jv(seg));
    if (it == node->end()) return nullptr;
    found = &it->value();
    // This is null once a value is not an object. If segments remain, the next round returns null;
    // if that was the last segment, the value is the result.
    node = found->if_object();
  }
  return found;
}

HostAppError io(fsutil::IoError e) { return HostAppError::Io{std::move(e)}; }

// "auth.json" without the bridge's entry; true when it was there.
fsutil::IoResult<bool> remove_legacy_entry(const Path& auth_json) {
  std::error_code ec;
  if (!std::filesystem::exists(auth_json, ec)) return false;
  auto doc = read_config(auth_json);
  if (!doc) return std::unexpected(doc.error());
  // Leaving before any write keeps a file without the entry exactly as the user formatted it.
  if (doc->erase(jv(kProvider)) == 0) return false;
  if (doc->empty()) {
    if (auto r = fsutil::remove::remove_verified(auth_json); !r) return std::unexpected(r.error());
  } else if (auto w = write_config(auth_json, *doc); !w) {
    return std::unexpected(w.error());
  }
  return true;
}

// Strips the profile from the user file: left alone when nothing of ours is
// there, deleted when nothing else is. True when it changed.
fsutil::IoResult<bool> strip_user_config(const Path& dir) {
  const Path path = dir / "opencode.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  auto doc = read_config(path);
  if (!doc) return std::unexpected(doc.error());
  // The sidecar is read before the document is changed, so a corrupt one ends the call with the
  // user's file untouched.
  auto owned = mcp_sidecar::read(mcp_sidecar::beside(path));
  if (!owned) return std::unexpected(fsutil::IoError::other(owned.error().message()));
  // Both results are computed before they are tested, because a file can hold entries of both
  // layouts and a short-circuit would leave the second in place.
  const bool v1 = strip_v1(*doc, *owned);
  const bool current = strip_owned(*doc);
  if (!v1 && !current) return false;
  // The strip functions drop containers they empty, so a file that held nothing but the bridge's
  // entries arrives here as {} and is deleted.
  if (doc->empty()) {
    if (auto r = fsutil::remove::remove_verified(path); !r) return std::unexpected(r.error());
  } else if (auto w = write_config(path, *doc); !w) {
    return std::unexpected(w.error());
  }
  return true;
}

void insert_token(boost::json::object& doc, std::optional<std::string_view> token) {
  if (!token) return;
  boost::json::object entry;
  // The document holds a fingerprint and not the token, so the token itself does not reach the
  // readout. Trimming gives a token read from a file with a final newline the same fingerprint as
  // one without it.
  entry["token"] = proxy::secret::fingerprint(trim(*token));
  doc.insert_or_assign("veltranquist", std::move(entry));
}

}  // namespace

Path config_dir() { return home_relative(basedirs::config_home_override(), ".config"); }
Path opencode_json_path() { return config_dir() / "opencode.json"; }
Path opencode_jsonc_path() { return config_dir() / "opencode.jsonc"; }
Path token_path() { return config_dir() / "veltranquist.token"; }
// This file sits under the data folder and not the configuration folder, which is why install and
// removal take its path separately from `dir`.
Path auth_json_path() { return home_relative(basedirs::data_home_override(), ".local/share") / "auth.json"; }

ManagedTier ManagedTier::current(const SystemRoot& root) {
  // OpenCode's Linux release reads its administrator's folder from /etc.
  constexpr std::string_view kSystemDir =
      install::kRunningOs == install::schedule::Os::Linux ? "/etc/opencode" : "/Library/Application Support/opencode";
  ManagedTier tier{root.resolve(kSystemDir), root.resolve("/Library/Managed Preferences/ai.opencode.managed.plist")};
  // A folder set in the bridge's own configuration replaces the platform's default. If that
  // configuration does not load or sets none, the default stays. The preferences path is not
  // affected.
  if (auto loaded = config::Config::load(); loaded && loaded->opencode && loaded->opencode->managed_dir) {
    tier.dir = root.resolve(*loaded->opencode->managed_dir);
  }
  return tier;
}

std::string strip_line_comments(std::string_view text) {
  std::string out;
  bool first = true;
  while (true) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    std::string_view lead = line;
    while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t' || lead.front() == '\r'))
      lead.remove_prefix(1);
    if (!lead.starts_with("//")) {
      // The newline goes before each kept line except the first, so a dropped line leaves no blank
      // one behind, and text without comments comes back unchanged, final newline included.
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<Path> managed_provider_source(const ManagedTier& tier, const Path& user_config) {
  for (std::string_view name : {"opencode.json", "opencode.jsonc"}) {
    const Path candidate = tier.dir / name;
    std::error_code ec;
    // The user's own file must not count as the administrator's, or the bridge would take its own
    // installed provider for a managed one. `equivalent` sees through links; the plain comparison
    // covers paths that do not exist, where `equivalent` reports an error.
    if (std::filesystem::equivalent(candidate, user_config, ec) || candidate == user_config) continue;
    auto text = fsutil::read_optional(candidate);
    // A candidate that is absent or cannot be read is passed over, and the search goes on with the
    // next source.
    if (!text || !*text) continue;
    auto parsed = veltranquist_json::parse_raw(strip_line_comments(without_bom(**text)));
    if (parsed && parsed->is_object() && defines_provider(parsed->as_object())) return candidate;
  }
  // A property list can be binary, so it is searched as bytes and not parsed. The provider's name
  // anywhere in it counts as a definition.
  if (auto bytes = fsutil::read_optional_bytes(tier.preferences);
      bytes && *bytes && (*bytes)->find(kProvider) != std::string::npos) {
    return tier.preferences;
  }
  return std::nullopt;
}

std::optional<Path> managed_provider_source() {
  return managed_provider_source(ManagedTier::current(machine_root::current()), opencode_json_path());
}

fsutil::IoResult<boost::json::object> read_config(const Path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(fsutil::io_context(cat("read ", path.string()), text.error()));
  if (!*text) return boost::json::object{};
  const std::string_view body = without_bom(**text);
  // A blank file counts as having no settings, like a missing one. Other text that is not a JSON
  // object is an error, because callers write the returned object back over the file.
  if (is_blank(body)) return boost::json::object{};
  auto parsed = veltranquist_json::parse_raw(body);
  if (!parsed) {
    return std::unexpected(fsutil::IoError::other(
        cat("parse ", path.string(), ": ", parsed.error().message(), "; refusing to overwrite")));
  }
  if (!parsed->is_object()) {
    return std::unexpected(fsutil::IoError::other(cat(path.string(), " is not a JSON object; refusing to overwrite")));
  }
  return std::move(parsed->as_object());
}

fsutil::IoResult<> write_config(const Path& path, const boost::json::object& object) {
  const std::string text = veltranquist_json::raw_to_string_pretty(boost::json::value(object)) + "\n";
  // The write is skipped only if both bytes and mode already match. The same bytes under another
  // mode are written again, and so is equal JSON with different spacing.
  if (auto old = fsutil::read_optional_bytes(path);
      old && *old && **old == text && fsutil::check_mode(path, fsutil::kMode0600)) {
    return {};
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fsutil::io_context(cat("create ", path.parent_path().string()), ec));
  }
  return fsutil::atomic_write_0600(path, text);
}

std::vector<boost::json::value> owned_policies() {
  using model::Policy;
  using model::PolicyAction;
  // These two must stay equal to the policies that `render` adds. `strip_owned` and
  // `read_installed` recognise the bridge's policies by comparing whole values with this list, so
  // a change in one place alone would leave the installed ones unrecognised.
  return {veltranquist_json::to_raw(Policy::deny(PolicyAction::ProviderUse, "*")),
          veltranquist_json::to_raw(Policy::allow(PolicyAction::ProviderUse, std::string(kProvider)))};
}

bool strip_v1(boost::json::object& doc, const std::vector<std::string>& owned_mcp) {
  bool changed = false;
  if (auto it = doc.find("provider"); it != doc.end() && it->value().is_object()) {
    changed |= it->value().as_object().erase(jv(kProvider)) > 0;
    // The emptied container goes too; otherwise the emptiness test in `strip_user_config` would
    // never see a bare document.
    if (it->value().as_object().empty()) doc.erase(it);
  }
  if (auto it = doc.find("enabled_providers"); it != doc.end()) {
    const auto* list = it->value().if_array();
    // The list is removed only when it is exactly the bridge's provider. With a second name in it
    // the whole list stays.
    if (list && list->size() == 1 && list->at(0).is_string() && list->at(0).as_string() == jv(kProvider)) {
      doc.erase(it);
      changed = true;
    }
  }
  // Only the older place directly under `mcp`: what sits in `mcp.servers` is
  // the host writer's, which its own sidecar pass adds and removes.
  if (auto it = doc.find("mcp"); it != doc.end() && it->value().is_object()) {
    auto& mcp = it->value().as_object();
    for (const auto& name : owned_mcp) {
      // A recorded key called "servers" is skipped, because erasing it here would remove the whole
      // `mcp.servers` table with the user's servers in it.
      if (name != "servers") changed |= mcp.erase(jv(name)) > 0;
    }
    if (mcp.empty()) doc.erase(it);
  }
  return changed;
}

bool strip_owned(boost::json::object& doc) {
  bool changed = false;
  if (auto it = doc.find("providers"); it != doc.end() && it->value().is_object()) {
    changed |= it->value().as_object().erase(jv(kProvider)) > 0;
    if (it->value().as_object().empty()) doc.erase(it);
  }
  // The slash is part of the test, so a provider whose name merely begins with the bridge's does
  // not match. A model of another provider stays.
  if (auto it = doc.find("model"); it != doc.end() && it->value().is_string() &&
                                   std::string_view(it->value().as_string()).starts_with(cat(kProvider, "/"))) {
    doc.erase(it);
    changed = true;
  }
  if (auto it = doc.find("policies"); it != doc.end() && it->value().is_array()) {
    auto& list = it->value().as_array();
    const auto owned = owned_policies();
    const auto before = list.size();
    for (auto p = list.begin(); p != list.end();) {
      // Equality covers the whole value but not the order of an object's members. A policy that
      // differs in one member is taken as the user's and kept.
      if (std::find(owned.begin(), owned.end(), *p) != owned.end()) {
        p = list.erase(p);
      } else {
        ++p;
      }
    }
    changed |= list.size() != before;
    if (list.empty()) doc.erase(it);
  }
  return changed;
}

model::OpenCodeConfig render(const HostProfileInputs& inputs, const Path& token_file) {
  std::map<std::string, model::ModelEntry> models;
  for (const auto& name : inputs.models) {
    model::ModelEntry entry{name, std::nullopt, std::nullopt};
    const veltranquist_identifiers::ModelId id(name);
    // The name and limit tables are keyed by `ModelId`, so the plain name is converted first. A
    // model missing from either table is still listed, without that detail.
    if (auto n = inputs.model_names.find(id); n != inputs.model_names.end()) entry.name = n->second;
    if (auto l = inputs.model_limits.find(id); l != inputs.model_limits.end()) {
      entry.limit = model::ModelLimit{l->second.context_window, l->second.max_output_tokens};
    }
    models.insert_or_assign(name, std::move(entry));
  }
  auto doc = model::OpenCodeConfig::defaults();
  doc.with_provider(
      std::string(kProvider),
      model::gateway_provider(inputs.base_url, model::ApiKeyRef::file(token_file.string()),
                              model::TextMap(inputs.inference_headers.begin(), inputs.inference_headers.end()),
                              std::move(models)));
  doc.with_policies({model::Policy::deny(model::PolicyAction::ProviderUse, "*"),
                     model::Policy::allow(model::PolicyAction::ProviderUse, std::string(kProvider))});
  std::optional<std::string> chosen;
  // The default is used only if it is among the offered models. With models {a, b} and default c
  // the choice is a; with no models none is set.
  if (inputs.default_model &&
      std::find(inputs.models.begin(), inputs.models.end(), *inputs.default_model) != inputs.models.end()) {
    chosen = *inputs.default_model;
  } else if (!inputs.models.empty()) {
    chosen = inputs.models.front();
  }
  if (chosen) doc.with_model(kProvider, *chosen);
  return doc;
}

std::map<std::string, std::string> read_profile_keys(boost::json::object doc, std::optional<std::string_view> token,
                                                     bool managed_source) {
  // `doc` is this function's own copy, so the fingerprint entry does not get into the caller's
  // document or a file.
  insert_token(doc, token);
  std::map<std::string, std::string> found;
  for (auto key : kProfileKeys) {
    // With a managed source the token is the one part the bridge installs, so the other keys are
    // left out of the comparison.
    if (managed_source && key != kTokenEntry) continue;
    if (const auto* v = find_dotted(doc, key)) found.emplace(std::string(key), value_text(*v));
  }
  return found;
}

// A key without a role is still compared; `desired` pushes it with an empty role.
std::optional<drift::EntryRole> role_of(std::string_view key) {
  if (key == kTokenEntry) return drift::EntryRole::Credential;
  if (key == "providers.veltranquist.settings.baseURL") return drift::EntryRole::GatewayUrl;
  if (key == "providers.veltranquist.models" || key == "model") return drift::EntryRole::Models;
  return std::nullopt;
}

host_app::probe::ProfileReadout read_installed(const Path& dir, const std::optional<Path>& managed_source) {
  host_app::probe::ProfileReadout readout;
  std::optional<std::string> token;
  // A token file that is missing or cannot be read leaves `token` empty, and the readout then
  // lacks the token entry instead of carrying an error.
  if (auto t = fsutil::read_optional(dir / "veltranquist.token"); t && *t) token = **t;
  if (managed_source) {
    readout.source = managed_source->string();
    // The user's file is not opened in this case. An empty document leaves just the token's
    // fingerprint, which matches what `desired` yields for a managed source.
    readout.shown = read_profile_keys({}, token, true);
    readout.compared = readout.shown;
    return readout;
  }
  const Path path = dir / "opencode.json";
  auto text = fsutil::read_optional(path);
  if (!text) {
    readout.error = cat(path.string(), ": ", text.error().message());
    return readout;
  }
  if (!*text) {
    std::error_code ec;
    // Without `opencode.json`, a lone `opencode.jsonc` is reported as an error. With neither file
    // the readout has no source and no error.
    if (std::filesystem::exists(dir / "opencode.jsonc", ec)) {
      readout.error = "opencode.jsonc present; the bridge reads opencode.json only";
    }
    return readout;
  }
  auto parsed = veltranquist_json::parse_raw(without_bom(**text));
  if (!parsed || !parsed->is_object()) {
    readout.error = cat(path.string(), ": ", parsed ? std::string("not a JSON object") : parsed.error().message());
    return readout;
  }
  readout.source = path.string();
  const boost::json::object& doc = parsed->as_object();
  readout.shown = read_profile_keys(doc, token, false);
  readout.compared = readout.shown;
  // The user's own policies follow the bridge's: drift looks at the bridge's
  // alone, else any policy of the user's would keep the profile stale.
  if (const auto* list = doc.if_contains("policies"); list && list->is_array()) {
    const auto owned = owned_policies();
    boost::json::array ours;
    for (const auto& p : list->as_array()) {
      if (std::find(owned.begin(), owned.end(), p) != owned.end()) ours.push_back(p);
    }
    // For a file with [deny, allow, mine] this compares [deny, allow], while `shown` keeps the
    // full list. If the bridge's two were deleted, the text becomes [] and differs from the
    // desired one.
    readout.compared["policies"] = boost::json::serialize(ours);
  }
  return readout;
}

std::expected<drift::DesiredProfile, HostAppError> desired(const HostProfileInputs& inputs, bool managed_source) {
  boost::json::object doc;
  if (!managed_source) {
    auto value = model::to_json(render(inputs, token_path()));
    if (!value.is_object())
      return std::unexpected(io(file_ops::invalid_data("rendered OpenCode profile is not an object")));
    doc = std::move(value.as_object());
  }
  drift::DesiredProfile out;
  // The rendered settings go through the same extraction as the installed ones, so both sides get
  // the same sorting and serialising, and a difference in text means a difference in content.
  for (auto& [key, value] : read_profile_keys(std::move(doc), inputs.api_key, managed_source)) {
    out.push(key, value, role_of(key));
  }
  return out;
}

std::expected<GeneratedProfile, HostAppError> generate_profile(const HostProfileInputs& inputs) {
  auto [payload_uuid, profile_uuid] = generated::profile_uuids();
  boost::json::object record;
  // The record holds the token itself, not its fingerprint, because `install_profile_into` writes
  // it to the token file from here.
  record["token"] = inputs.api_key;
  record["config"] = model::to_json(render(inputs, token_path()));
  const std::string text = veltranquist_json::raw_to_string_pretty(boost::json::value(std::move(record)));
  auto path = generated::write(kProfileStem, ".json", text);
  if (!path) return std::unexpected(io(path.error()));
  return GeneratedProfile{path->string(), text.size(), std::move(payload_uuid), std::move(profile_uuid)};
}

std::expected<ProfileInstalled, HostAppError> install_profile_into(const Path& profile, const Path& dir,
                                                                   const Path& auth_json,
                                                                   const std::optional<Path>& managed_source) {
  auto text = fsutil::read_optional(profile);
  if (!text) return std::unexpected(io(text.error()));
  if (!*text) return std::unexpected(io(fsutil::IoError::from_errno(ENOENT)));
  auto parsed = veltranquist_json::parse_raw(**text);
  if (!parsed) return std::unexpected(io(file_ops::invalid_data(parsed.error().message())));
  const auto* record = parsed->if_object();
  const boost::json::value* token = record ? record->if_contains("token") : nullptr;
  const boost::json::value* generated_config = record ? record->if_contains("config") : nullptr;
  if (!token || !token->is_string() || !generated_config) {
    return std::unexpected(io(file_ops::invalid_data("generated OpenCode profile lacks `token` or `config`")));
  }
  // The record carries the token in clear, so it is deleted as soon as its parts are in memory. A
  // failure after this point needs a newly generated profile, while a record rejected above stays
  // on disk.
  if (auto r = fsutil::remove::remove_verified(profile); !r) return std::unexpected(io(r.error()));

  const std::string token_text(token->as_string());
  if (auto r = file_ops::create_dir("create", dir); !r)
    return std::unexpected(io(fsutil::IoError::other(r.error().message())));
  const Path token_file = dir / "veltranquist.token";
  // The token is written and read back before the configuration changes, so a failure here leaves
  // `opencode.json` as it was.
  if (auto w = fsutil::atomic_write_0600(token_file, token_text); !w) return std::unexpected(io(w.error()));
  if (auto v = fsutil::verify_contents(token_file, token_text); !v) return std::unexpected(io(v.error()));
  if (auto r = remove_legacy_entry(auth_json); !r) return std::unexpected(io(r.error()));

  // The administrator's file supplies the provider, so the user's copy of the bridge's settings is
  // taken out and the generated ones are not used.
  if (managed_source) {
    if (auto r = strip_user_config(dir); !r) return std::unexpected(io(r.error()));
    return ProfileInstalled{};
  }
  if (!generated_config->is_object()) {
    return std::unexpected(io(file_ops::invalid_data("generated OpenCode profile is not a JSON object")));
  }
  const auto& generated_doc = generated_config->as_object();
  const Path path = dir / "opencode.json";
  auto doc = read_config(path);
  if (!doc) return std::unexpected(io(doc.error()));
  auto owned = mcp_sidecar::read(mcp_sidecar::beside(path));
  if (!owned) return std::unexpected(io(fsutil::IoError::other(owned.error().message())));
  // Stripping first makes a repeated install give the same result. A policy list [deny, allow,
  // mine] shrinks to [mine] and is then merged back to [deny, allow, mine]; without this step the
  // bridge's pair would be added again each time.
  strip_v1(*doc, *owned);
  strip_owned(*doc);

  if (const auto* providers = generated_doc.if_contains("providers"); providers && providers->is_object()) {
    auto it = doc->find("providers");
    // An object must exist to merge into, so one is added when the strip removed it or the user
    // had none. Providers under other names are kept.
    if (it == doc->end()) it = doc->emplace("providers", boost::json::object{}).first;
    if (auto* mine = it->value().if_object()) {
      for (const auto& m : providers->as_object()) mine->insert_or_assign(m.key(), m.value());
    }
  }
  // This also replaces a model the user chose, which `strip_owned` leaves alone. If the generated
  // settings have no model, the user's stays.
  if (const auto* chosen = generated_doc.if_contains("model")) doc->insert_or_assign("model", *chosen);
  if (const auto* policies = generated_doc.if_contains("policies"); policies && policies->is_array()) {
    boost::json::array merged = policies->as_array();
    if (auto it = doc->find("policies"); it != doc->end()) {
      if (const auto* user = it->value().if_array()) merged.insert(merged.end(), user->begin(), user->end());
      // The user's list is already copied into `merged`. The old member has to go because
      // `emplace` does not replace an existing key.
      doc->erase(it);
    }
    doc->emplace("policies", std::move(merged));
  }
  // All edits above were made in memory, so an error before this line leaves the user's
  // configuration file unchanged.
  if (auto w = write_config(path, *doc); !w) return std::unexpected(io(w.error()));
  return ProfileInstalled{};
}

std::expected<ProfileRemoval, HostAppError> remove_profile_from(const Path& dir, const Path& auth_json) {
  auto stripped = strip_user_config(dir);
  // An unreadable configuration or sidecar stops the removal here, with the token file still in
  // place for the settings that refer to it.
  if (!stripped) return std::unexpected(io(stripped.error()));
  bool changed = *stripped;
  const Path token_file = dir / "veltranquist.token";
  std::error_code ec;
  if (std::filesystem::exists(token_file, ec)) {
    if (auto r = fsutil::remove::remove_verified(token_file); !r) return std::unexpected(io(r.error()));
    changed = true;
  }
  auto legacy = remove_legacy_entry(auth_json);
  if (!legacy) return std::unexpected(io(legacy.error()));
  // The configuration, the token file and the older entry each count as a change, so finding any
  // one of them is enough for a `Removed` result.
  changed |= *legacy;
  if (auto r = resources::clear_managed(dir); !r)
    return std::unexpected(io(fsutil::IoError::other(r.error().message())));
  if (!changed) return ProfileRemoval(ProfileRemoval::NothingToRemove{});
  return ProfileRemoval(ProfileRemoval::Removed{(dir / "opencode.json").string()});
}

}  // namespace veltranquist_bridge::integration::opencode
