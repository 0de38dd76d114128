/*
 * Renders the bridge's provider profile, reads back what is installed, and merges the profile into
 * Hermes' config.yaml and .env or takes it out again. A record in the home folder ties install and
 * removal together: for each value the bridge changes, it keeps the user's earlier text and the
 * value the bridge set. Removal restores a value only while the bridge's is still there, so later
 * changes by the user survive. The API key travels in the generated profile under a private key,
 * ends up in .env, and is recorded only as a fingerprint.
 */
#include <veltranquist_bridge/integration/hermes/profile.hpp>

#include <algorithm>
#include <system_error>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/hermes/config_yaml.hpp>
#include <veltranquist_bridge/integration/hermes/profile_record.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_json/white_space.hpp>
#include <veltranquist_models/providers.hpp>

namespace veltranquist_bridge::integration::hermes {

using config::cat;

namespace {

std::string trim(std::string_view s) { return std::string(veltranquist_json::trim_white_space(s)); }

std::string_view trim_leading(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// "OPENAI_API_KEY=..." after leading white space: the rest of the line.
std::optional<std::string_view> key_line_value(std::string_view line) {
  const std::string_view t = trim_leading(line);
  // The size test comes before the index, so a line holding just the name is not read past its
  // end. Requiring `=` right after the name keeps out longer names that begin the same way. Lines
  // starting with `#` or `export` do not match either.
  if (!t.starts_with(kKeyEnv) || t.size() == kKeyEnv.size() || t[kKeyEnv.size()] != '=') return std::nullopt;
  return t.substr(kKeyEnv.size() + 1);
}

// Splits at line feeds and drops a carriage return only when a line feed follows it. "a\r\n\r\nb"
// gives "a", "" and "b": blank lines inside are kept, while the empty rest after a final line feed
// is not counted as a line.
std::vector<std::string> env_lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.emplace_back(line);
      break;
    }
    lines.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Every line gets a line feed, so a .env that passes through env_lines and back loses its carriage
// returns and gains a final line feed if it had none.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

using profile_record::Record;
using profile_record::Replaced;

yaml_doc::KeyPath path_of(std::string_view dotted) { return file_ops::split_dotted(dotted); }

HostAppError edit_failure(const yaml_doc::EditError& e) {
  return HostAppError::Io{file_ops::invalid_data(cat("hermes config.yaml: edit: ", e.message()))};
}

// Whether the value at `key` is still what the bridge left there.
bool still_ours(const yaml_doc::Document& doc, const Replaced& entry) {
  const yaml::Value* current = doc.find(path_of(entry.key));
  // No `set` means that the bridge took the key out, so its work still stands only while the key
  // is missing.
  if (!entry.set) return current == nullptr;
  // Compared as parsed values, so other quoting or spacing does not count as a change by the user.
  // A noted text that no longer parses counts as not the bridge's, and the current value is then
  // left alone.
  auto set = yaml::parse(*entry.set);
  return current && set && *current == *set;
}

// Notes the user's value at `key` before the bridge changes it to `next` (none:
// takes it out). A value the bridge set earlier keeps the user's value noted
// then; one the user changed since is the user's again.
void note(Record& record, const yaml_doc::Document& doc, std::string_view key, const std::optional<yaml::Value>& next) {
  std::optional<std::string> set;
  if (next) set = yaml_doc::format_flow(*next);
  auto it = std::find_if(record.config.begin(), record.config.end(), [&](const Replaced& r) { return r.key == key; });
  if (it == record.config.end()) {
    record.config.push_back(Replaced{std::string(key), doc.source(path_of(key)), std::move(set)});
    return;
  }
  // Tested before `set` is overwritten, as the test needs the bridge's former value. Say the user
  // had `a` and the bridge set `b`. If `b` still stands when `d` is installed, `a` remains noted;
  // if the user has changed it to `c`, then `c` is noted instead.
  if (!still_ours(doc, *it)) it->previous = doc.source(path_of(key));
  it->set = std::move(set);
}

// `key` made a mapping for the profile keys below it; a value of the user's
// that is not one is noted and replaced.
std::expected<void, yaml_doc::EditError> ensure_mapping(Record& record, yaml_doc::Document& doc, std::string_view key) {
  const yaml::Value* current = doc.find(path_of(key));
  if (current && current->is_mapping()) return {};
  note(record, doc, key, yaml::Value(yaml::Mapping{}));
  // A missing mapping is only noted here and comes into being when a key below it is set. At
  // removal it equals the noted empty mapping once the keys below it are gone, and can be taken
  // out; a key the user has added makes it differ, and it stays.
  if (!current) return {};
  return doc.set(path_of(key), yaml::Mapping{});
}

// The profile keys of `generated` written into `doc`, noting what they replace.
std::expected<void, yaml_doc::EditError> write_profile(Record& record, yaml_doc::Document& doc,
                                                       const yaml::Value& generated) {
  if (auto r = ensure_mapping(record, doc, "providers"); !r) return r;
  // The provider entry goes in whole without a note: it stands under the bridge's own name, so
  // there is no earlier value of the user's to keep.
  if (const yaml::Value* ours = read_dotted(generated, cat("providers.", kProvider))) {
    if (auto r = doc.set({"providers", std::string(kProvider)}, *ours); !r) return r;
  }
  if (auto r = ensure_mapping(record, doc, "model"); !r) return r;
  // A key the generated profile lacks is removed from the file, not left over. With no models
  // offered there is no `model.default`, so the user's default is noted and taken out until the
  // profile is removed.
  for (std::string_view key : {"model.provider", "model.default"}) {
    std::optional<yaml::Value> next;
    if (const yaml::Value* v = read_dotted(generated, key)) next = *v;
    note(record, doc, key, next);
    if (next) {
      if (auto r = doc.set(path_of(key), *next); !r) return r;
    } else if (auto r = doc.remove(path_of(key), false); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

// Puts back the user's value at a noted key, when the bridge's value is still there.
std::expected<bool, yaml_doc::EditError> restore(yaml_doc::Document& doc, const Replaced& entry) {
  if (!still_ours(doc, entry)) return false;
  const auto path = path_of(entry.key);
  if (!entry.previous) {
    // Nothing was there before and nothing is there now, so no edit is needed.
    if (!doc.find(path)) return false;
    return doc.remove(path, false);
  }
  if (auto r = doc.set_source(path, *entry.previous); !r) {
    // Written afresh where the old text does not fit as it stood.
    auto value = yaml::parse(*entry.previous);
    // When the noted text does not even parse, the first error is the one reported.
    if (!value) return std::unexpected(std::move(r.error()));
    if (auto again = doc.set(path, *value); !again) return std::unexpected(std::move(again.error()));
  }
  return true;
}

// Takes the bridge's profile out of `doc`. With a record, exactly the values the
// bridge set, the user's earlier ones put back; without one (a profile installed
// before records were kept), the model keys only while they name the bridge's
// provider. Answers whether the profile was found there.
std::expected<bool, yaml_doc::EditError> strip_profile(yaml_doc::Document& doc, const std::optional<Record>& record) {
  const bool ours_provider = [&] {
    const yaml::Value* p = doc.find({"model", "provider"});
    return p && p->as_string() && *p->as_string() == kProvider;
  }();
  // Worked out before any edit, since the removals below take away what it looks for.
  const bool found = ours_provider || doc.find({"providers", std::string(kProvider)}) != nullptr;
  const auto filled = [&](const char* key) {
    const yaml::Value* v = doc.find({key});
    return v && v->is_mapping() && !v->as_mapping()->empty();
  };
  // Remembers which mappings had keys before the removal, so that one which was already empty in
  // the user's file is not deleted as if the profile had emptied it.
  const bool filled_before[] = {filled("providers"), filled("model")};
  if (auto r = doc.remove({"providers", std::string(kProvider)}, false); !r)
    return std::unexpected(std::move(r.error()));
  std::vector<std::string> noted;
  if (record) {
    // Goes backwards so that keys below a mapping are put back before the mapping itself is looked
    // at. A first install notes `model` ahead of `model.provider`; `model` matches its noted empty
    // mapping only after the keys in it are gone.
    for (auto it = record->config.rbegin(); it != record->config.rend(); ++it) {
      if (auto r = restore(doc, *it); !r) return std::unexpected(std::move(r.error()));
      noted.push_back(it->key);
    }
  } else if (ours_provider) {
    for (const auto& key : {"provider", "default"}) {
      if (auto r = doc.remove({"model", key}, false); !r) return std::unexpected(std::move(r.error()));
    }
  }
  // A mapping the profile left empty goes, unless the record put it back as it was.
  const char* parents[] = {"providers", "model"};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string key = parents[i];
    const yaml::Value* v = doc.find({key});
    if (!filled_before[i] || std::find(noted.begin(), noted.end(), key) != noted.end() || !v || !v->is_mapping() ||
        !v->as_mapping()->empty()) {
      continue;
    }
    if (auto r = doc.remove({key}); !r) return std::unexpected(std::move(r.error()));
  }
  return found;
}

// A text that is blank after the bridge's part has gone means there is nothing left to keep, so
// the file is removed and not left empty.
fsutil::IoResult<> write_or_remove(const Path& path, const std::string& text) {
  if (is_blank(text)) return fsutil::remove::remove_verified(path);
  return fsutil::atomic_write_0600(path, text);
}

fsutil::IoResult<std::string> read_or_empty(const Path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(text.error());
  return text->value_or("");
}

}  // namespace

std::expected<yaml::Value, HostAppError> render_profile(const HostProfileInputs& inputs) {
  yaml::Value doc(yaml::Mapping{});
  // Trailing slashes go first, so that a base ending in `/` or `//` still gets exactly one before
  // `v1`.
  std::string base = inputs.base_url;
  while (base.ends_with('/')) base.pop_back();
  // The paths spell out the provider name while write_profile looks it up through kProvider. The
  // two must agree, or the entry is not found in the generated profile and is silently left out of
  // the install.
  const std::pair<std::string_view, std::string> keys[] = {
      {"model.provider", std::string(kProvider)},
      {"providers.veltranquist-gateway.base_url", base + "/v1"},
      {"providers.veltranquist-gateway.api_mode", "chat_completions"},
      {"providers.veltranquist-gateway.key_env", std::string(kKeyEnv)},
  };
  for (const auto& [key, value] : keys) {
    if (auto r = write_dotted(doc, key, yaml::Value(value)); !r) return std::unexpected(std::move(r.error()));
  }
  std::optional<std::string> model;
  if (inputs.default_model) {
    // The default is taken only if, without its context variant, it is among the offered models.
    // Otherwise the first offered model is used, and with an empty list no `model.default` is
    // written at all.
    const std::string wanted = veltranquist_models::providers::without_context_variant(*inputs.default_model);
    if (std::find(inputs.models.begin(), inputs.models.end(), wanted) != inputs.models.end()) model = wanted;
  }
  if (!model && !inputs.models.empty()) model = inputs.models.front();
  if (model) {
    if (auto r = write_dotted(doc, "model.default", yaml::Value(*model)); !r)
      return std::unexpected(std::move(r.error()));
  }
  // Carries the API key to install_profile_into, which takes it out again before config.yaml is
  // edited.
  doc.as_mapping()->set(kPrivateKey, yaml::Value(inputs.api_key));
  return doc;
}

// Strings come out without quotes, and lists and mappings as trimmed block text. A value that
// cannot be written gives an empty string, not an error.
std::string shown_text(const yaml::Value& value) {
  if (const auto* str = value.as_string()) return *str;
  if (value.is_mapping() || value.is_sequence()) return trim(yaml::write_block(value).value_or(""));
  return yaml_doc::format_scalar(value, false);  // null, booleans and numbers as YAML writes them
}

// A key missing from the document is left out of the result, which keeps it apart from a key whose
// value is empty.
std::map<std::string, std::string> read_profile_keys(const yaml::Value& doc) {
  std::map<std::string, std::string> found;
  for (auto key : kProfileKeys) {
    if (const yaml::Value* v = read_dotted(doc, key)) found.emplace(std::string(key), shown_text(*v));
  }
  return found;
}

std::optional<drift::EntryRole> role_of(std::string_view key) {
  if (key == "providers.veltranquist-gateway.base_url") return drift::EntryRole::GatewayUrl;
  if (key == "model.default") return drift::EntryRole::Models;
  if (key == kEnvEntry) return drift::EntryRole::Credential;
  return std::nullopt;
}

// Errors are put into the readout and not returned, so a config.yaml that cannot be read or parsed
// still lets the .env part run. A missing config.yaml is no error: `source` is just not filled in.
host_app::probe::ProfileReadout read_installed(const Path& home) {
  host_app::probe::ProfileReadout readout;
  const Path path = home / "config.yaml";
  auto text = fsutil::read_optional(path);
  if (!text) {
    readout.error = cat(path.string(), ": ", text.error().message());
  } else if (*text) {
    readout.source = path.string();
    auto doc = yaml::parse(**text);
    if (!doc) {
      readout.error = cat(path.string(), ": ", doc.error().message());
    } else {
      readout.shown = read_profile_keys(*doc);
      // `compared` starts as a copy of `shown`. The key's fingerprint is added below to `compared`
      // alone, so it takes part in the comparison without being among the values shown.
      readout.compared = readout.shown;
    }
  }
  if (auto env = fsutil::read_optional(home / ".env"); env && *env) {
    for (const auto& line : env_lines(**env)) {
      if (auto value = key_line_value(line)) {
        readout.compared.emplace(std::string(kEnvEntry), proxy::secret::fingerprint(trim(*value)));
        // Only the first key line counts, even when later ones hold another value.
        break;
      }
    }
  }
  return readout;
}

namespace install {

// Merges a generated profile in a fixed order: both files' new texts are prepared in memory, then
// the record, .env and config.yaml are written in turn.
std::expected<void, HostAppError> install_profile_into(const Path& profile_path, const Path& home) {
  auto profile_text = fsutil::read_optional(profile_path);
  if (!profile_text) return std::unexpected(HostAppError::Io{profile_text.error()});
  if (!*profile_text) {
    return std::unexpected(HostAppError::Io{fsutil::IoError::from_errno(ENOENT)});
  }
  auto generated = yaml::parse(**profile_text);
  if (!generated) return std::unexpected(HostAppError::Io{file_ops::invalid_data(generated.error().message())});

  auto recorded = profile_record::read(home);
  if (!recorded) return std::unexpected(HostAppError::Io{recorded.error()});
  Record record = recorded->value_or(Record{});

  std::optional<std::string> env_text;
  if (yaml::Mapping* map = generated->as_mapping()) {
    std::optional<std::string> key;
    // Copied into `key` before the erase, because `v` points into the map being changed.
    if (const yaml::Value* v = map->find(kPrivateKey); v && v->as_string()) key = *v->as_string();
    map->erase(kPrivateKey);
    if (key) {
      auto env = read_or_empty(home / ".env");
      if (!env) return std::unexpected(HostAppError::Io{env.error()});
      auto lines = env_lines(*env);
      const std::string fresh = cat(kKeyEnv, "=", *key);
      bool replaced = false;
      for (auto& line : lines) {
        if (auto value = key_line_value(line)) {
          // The first key line is the user's own unless it holds the key the bridge wrote.
          if (!replaced && (!record.env_set || proxy::secret::fingerprint(trim(*value)) != *record.env_set)) {
            record.env_previous = line;
          }
          // Later key lines are overwritten too, so that no older key remains in the file beside
          // the new one.
          line = fresh;
          replaced = true;
        }
      }
      if (!replaced) {
        lines.push_back(fresh);
        // With no key line and no earlier install there is nothing to give back. After an earlier
        // install, the line noted then is kept.
        if (!record.env_set) record.env_previous.reset();
      }
      // Set after the loop, which still needs the former fingerprint to tell whose line it met.
      record.env_set = proxy::secret::fingerprint(*key);
      env_text = join_lines(lines);
    }
  }

  const Path config_path = home / "config.yaml";
  auto read = fsutil::read_optional(config_path);
  if (!read) return std::unexpected(HostAppError::Io{read.error()});
  const std::string text = read->value_or("");
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(HostAppError::Io{file_ops::invalid_data(doc.error().message())});
  // A refusal is held back instead of returned at once, so that the record and the new key in .env
  // are still written. config.yaml itself is not touched in that case.
  std::optional<HostAppError> refused;
  if (doc->has_root() && !doc->value().is_mapping()) {
    refused = ForeignShape{config_path.string(), "<root>", "not a mapping", "a mapping"};
  } else if (auto r = write_profile(record, *doc, *generated); !r) {
    refused = edit_failure(r.error());
  }

  // The record first: whatever happens after it, the user's values are noted.
  if (env_text || !refused) {
    if (auto r = profile_record::write(home, record); !r) return std::unexpected(HostAppError::Io{r.error()});
  }
  if (env_text) {
    if (auto r = fsutil::atomic_write_0600(home / ".env", *env_text); !r) {
      return std::unexpected(HostAppError::Io{r.error()});
    }
  }
  if (refused) return std::unexpected(std::move(*refused));
  // An unchanged text is not written again, but a file that did not exist is created.
  if (doc->text() == text && read->has_value()) return {};
  if (auto r = fsutil::atomic_write_0600(config_path, doc->text()); !r) {
    return std::unexpected(HostAppError::Io{r.error()});
  }
  return {};
}

// Works through config.yaml before .env, because without a record `found` decides whether the key
// lines may go.
fsutil::IoResult<ProfileRemoval> remove_profile_from(const Path& home) {
  auto record = profile_record::read(home);
  if (!record) return std::unexpected(record.error());
  bool changed = false;
  bool found = false;
  const Path config_path = home / "config.yaml";
  auto text = fsutil::read_optional(config_path);
  if (!text) return std::unexpected(text.error());
  if (*text && !is_blank(**text)) {
    auto doc = parse_document(**text);
    if (!doc) return std::unexpected(file_ops::invalid_data(doc.error().message()));
    // A root that is not a mapping cannot hold the profile, so the file stays as it is and the
    // removal goes on with .env.
    if (doc->value().is_mapping()) {
      auto stripped = strip_profile(*doc, *record);
      if (!stripped) return std::unexpected(file_ops::invalid_data(stripped.error().message()));
      found = *stripped;
      if (doc->text() != **text) {
        changed = true;
        if (auto r = write_or_remove(config_path, doc->text()); !r) return std::unexpected(r.error());
      }
    }
  }

  const Path env_path = home / ".env";
  auto env = fsutil::read_optional(env_path);
  if (!env) return std::unexpected(env.error());
  if (*env) {
    std::vector<std::string> kept;
    bool dropped = false;
    for (auto& line : env_lines(**env)) {
      const auto value = key_line_value(line);
      // With a record, only the key the bridge wrote goes, and the user's own
      // line comes back in its place; without one, only beside a profile found.
      const bool ours =
          value &&
          (*record ? (*record)->env_set && proxy::secret::fingerprint(trim(*value)) == *(*record)->env_set : found);
      if (!ours) {
        kept.push_back(std::move(line));
        continue;
      }
      // The user's noted line takes the place of the first line dropped, so it returns to where it
      // stood; further matching lines just go.
      if (!dropped && *record && (*record)->env_previous) kept.push_back(*(*record)->env_previous);
      dropped = true;
    }
    if (dropped) {
      changed = true;
      const bool anything =
          std::any_of(kept.begin(), kept.end(), [](const std::string& l) { return !trim(l).empty(); });
      if (auto r = write_or_remove(env_path, anything ? join_lines(kept) : std::string()); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  // The record goes last: when an earlier step fails it is still there, and the removal can be
  // repeated with the same notes. Deleting it counts as a change even if neither file needed one.
  if (*record) {
    changed = true;
    if (auto r = fsutil::remove::remove_verified(profile_record::path_in(home)); !r) return std::unexpected(r.error());
  }
  if (!changed) return ProfileRemoval(ProfileRemoval::NothingToRemove{});
  return ProfileRemoval(ProfileRemoval::Removed{config_path.string()});
}

}  // namespace install

}  // namespace veltranquist_bridge::integration::hermes
