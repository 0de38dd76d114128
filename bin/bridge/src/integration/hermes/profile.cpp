#include <veltranquist_bridge/integration/hermes/profile.hpp>

#include <algorithm>
#include <system_error>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/hermes/config_yaml.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_models/providers.hpp>

namespace veltranquist_bridge::integration::hermes {

using config::cat;

namespace {

std::string trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string_view trim_leading(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// "OPENAI_API_KEY=..." after leading white space: the rest of the line.
std::optional<std::string_view> key_line_value(std::string_view line) {
  const std::string_view t = trim_leading(line);
  if (!t.starts_with(kKeyEnv) || t.size() == kKeyEnv.size() || t[kKeyEnv.size()] != '=') return std::nullopt;
  return t.substr(kKeyEnv.size() + 1);
}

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

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The bridge's profile keys out of a document; the user's other providers stay.
void strip_profile_keys(yaml::Value& doc) {
  yaml::Mapping* root = doc.as_mapping();
  if (!root) return;
  if (auto* providers = root->find("providers"); providers && providers->as_mapping()) {
    providers->as_mapping()->erase(kProvider);
    if (providers->as_mapping()->empty()) root->erase("providers");
  }
  if (auto* model = root->find("model"); model && model->as_mapping()) {
    model->as_mapping()->erase("provider");
    model->as_mapping()->erase("default");
    if (model->as_mapping()->empty()) root->erase("model");
  }
}

void merge_into(yaml::Mapping& existing, const yaml::Mapping& generated) {
  for (const auto& entry : generated) {
    const std::string* key = entry.key.as_string();
    if (!key) continue;
    yaml::Value* current = existing.find(*key);
    if (current && current->as_mapping() && entry.value.as_mapping()) {
      merge_into(*current->as_mapping(), *entry.value.as_mapping());
    } else {
      existing.set(*key, entry.value);
    }
  }
}

fsutil::IoResult<std::string> read_or_empty(const Path& path) {
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(text.error());
  return text->value_or("");
}

}  // namespace

std::expected<yaml::Value, HostAppError> render_profile(const HostProfileInputs& inputs) {
  yaml::Value doc(yaml::Mapping{});
  std::string base = inputs.base_url;
  while (base.ends_with('/')) base.pop_back();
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
    const std::string wanted = veltranquist_models::providers::without_context_variant(*inputs.default_model);
    if (std::find(inputs.models.begin(), inputs.models.end(), wanted) != inputs.models.end()) model = wanted;
  }
  if (!model && !inputs.models.empty()) model = inputs.models.front();
  if (model) {
    if (auto r = write_dotted(doc, "model.default", yaml::Value(*model)); !r) return std::unexpected(std::move(r.error()));
  }
  doc.as_mapping()->set(kPrivateKey, yaml::Value(inputs.api_key));
  return doc;
}

std::string shown_text(const yaml::Value& value) {
  const auto& s = value.storage();
  if (std::holds_alternative<std::nullptr_t>(s)) return "null";
  if (const bool* b = std::get_if<bool>(&s)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&s)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return std::to_string(*u);
  if (const double* d = std::get_if<double>(&s)) return yaml::format_float(*d);
  if (const auto* str = value.as_string()) return *str;
  return trim(yaml::write_block(value).value_or(""));
}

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
      readout.compared = readout.shown;
    }
  }
  if (auto env = fsutil::read_optional(home / ".env"); env && *env) {
    for (const auto& line : env_lines(**env)) {
      if (auto value = key_line_value(line)) {
        readout.compared.emplace(std::string(kEnvEntry), proxy::secret::fingerprint(trim(*value)));
        break;
      }
    }
  }
  return readout;
}

namespace install {

std::pair<std::vector<std::string>, bool> remove_env_key(std::string_view text) {
  std::vector<std::string> kept;
  bool dropped = false;
  for (auto& line : env_lines(text)) {
    if (key_line_value(line)) {
      dropped = true;
    } else {
      kept.push_back(std::move(line));
    }
  }
  return {std::move(kept), dropped};
}

std::expected<void, HostAppError> install_profile_into(const Path& profile_path, const Path& home) {
  auto profile_text = fsutil::read_optional(profile_path);
  if (!profile_text) return std::unexpected(HostAppError::Io{profile_text.error()});
  if (!*profile_text) {
    return std::unexpected(HostAppError::Io{fsutil::IoError::from_errno(ENOENT)});
  }
  auto generated = yaml::parse(**profile_text);
  if (!generated) return std::unexpected(HostAppError::Io{file_ops::invalid_data(generated.error().message())});

  if (yaml::Mapping* map = generated->as_mapping()) {
    std::optional<std::string> key;
    if (const yaml::Value* v = map->find(kPrivateKey); v && v->as_string()) key = *v->as_string();
    map->erase(kPrivateKey);
    if (key) {
      const Path env_path = home / ".env";
      auto env = read_or_empty(env_path);
      if (!env) return std::unexpected(HostAppError::Io{env.error()});
      auto lines = env_lines(*env);
      const std::string fresh = cat(kKeyEnv, "=", *key);
      bool replaced = false;
      for (auto& line : lines) {
        if (key_line_value(line)) {
          line = fresh;
          replaced = true;
        }
      }
      if (!replaced) lines.push_back(fresh);
      if (auto r = fsutil::atomic_write_0600(env_path, join_lines(lines)); !r) {
        return std::unexpected(HostAppError::Io{r.error()});
      }
    }
  }

  const Path config_path = home / "config.yaml";
  auto text = read_or_empty(config_path);
  if (!text) return std::unexpected(HostAppError::Io{text.error()});
  auto existing = parse_document(*text);
  if (!existing) return std::unexpected(HostAppError::Io{file_ops::invalid_data(existing.error().message())});
  if (!existing->is_mapping()) {
    return std::unexpected(ForeignShape{config_path.string(), "<root>", "not a mapping", "a mapping"});
  }
  strip_profile_keys(*existing);
  if (const yaml::Mapping* g = generated->as_mapping()) merge_into(*existing->as_mapping(), *g);
  auto out = yaml::write_block(*existing, yaml::Quoting::Yaml11);
  if (!out) return std::unexpected(HostAppError::Io{file_ops::invalid_data(out.error().message())});
  if (auto r = fsutil::atomic_write_0600(config_path, *out); !r) return std::unexpected(HostAppError::Io{r.error()});
  return {};
}

fsutil::IoResult<ProfileRemoval> remove_profile_from(const Path& home) {
  bool changed = false;
  const Path config_path = home / "config.yaml";
  auto text = fsutil::read_optional(config_path);
  if (!text) return std::unexpected(text.error());
  if (*text && !trim(**text).empty()) {
    auto doc = yaml::parse(**text);
    if (!doc) return std::unexpected(file_ops::invalid_data(doc.error().message()));
    const yaml::Value original = *doc;
    strip_profile_keys(*doc);
    if (*doc != original) {
      changed = true;
      if (doc->as_mapping()->empty()) {
        if (auto r = fsutil::remove::remove_verified(config_path); !r) return std::unexpected(r.error());
      } else {
        auto out = yaml::write_block(*doc, yaml::Quoting::Yaml11);
        if (!out) return std::unexpected(file_ops::invalid_data(out.error().message()));
        if (auto r = fsutil::atomic_write_0600(config_path, *out); !r) return std::unexpected(r.error());
      }
    }
  }

  const Path env_path = home / ".env";
  auto env = fsutil::read_optional(env_path);
  if (!env) return std::unexpected(env.error());
  if (*env) {
    auto [kept, dropped] = remove_env_key(**env);
    if (dropped) {
      changed = true;
      const bool anything = std::any_of(kept.begin(), kept.end(), [](const std::string& l) { return !trim(l).empty(); });
      if (anything) {
        if (auto r = fsutil::atomic_write_0600(env_path, join_lines(kept)); !r) return std::unexpected(r.error());
      } else if (auto r = fsutil::remove::remove_verified(env_path); !r) {
        return std::unexpected(r.error());
      }
    }
  }
  if (!changed) return ProfileRemoval(ProfileRemoval::NothingToRemove{});
  return ProfileRemoval(ProfileRemoval::Removed{config_path.string()});
}

}  // namespace install

}  // namespace veltranquist_bridge::integration::hermes
