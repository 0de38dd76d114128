#include <veltranquist_bridge/integration/hermes/config_yaml.hpp>

#include <algorithm>
#include <set>
#include <system_error>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/mcp_sidecar.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>

namespace veltranquist_bridge::integration::hermes {

using config::cat;
using file_ops::split_dotted;
using host_sync::error::io_error;

namespace {

ApplyError yaml_failure(std::string_view action, std::string text) {
  return ApplyError::Io{cat("hermes config.yaml: ", action), file_ops::invalid_data(std::move(text))};
}

bool is_blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Removes `key` from the root when it is an empty mapping.
void drop_if_empty(yaml::Mapping& parent, std::string_view key) {
  if (const auto* v = parent.find(key); v && v->as_mapping() && v->as_mapping()->empty()) parent.erase(key);
}

}  // namespace

Path hermes_home() {
  const auto env = environment::current();
  if (env->hermes_home) return Path(*env->hermes_home);
  if (auto home = basedirs::home_dir()) return *home / ".hermes";
  return Path(".hermes");
}

Path skills_dir() { return hermes_home() / "skills"; }

Path config_yaml_path() { return hermes_home() / "config.yaml"; }

std::string_view type_word(const yaml::Value& value) {
  const auto& s = value.storage();
  if (std::holds_alternative<std::nullptr_t>(s)) return "null";
  if (std::holds_alternative<bool>(s)) return "a boolean";
  if (value.is_string()) return "a string";
  if (value.is_sequence()) return "a list";
  if (value.is_mapping()) return "a mapping";
  return "a number";
}

std::expected<void, ForeignShape> write_dotted(yaml::Value& doc, std::string_view dotted, yaml::Value value,
                                               std::string_view file) {
  const auto segments = split_dotted(dotted);
  yaml::Value* node = &doc;
  std::string walked;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    yaml::Mapping* map = node->as_mapping();
    if (!map) {
      return std::unexpected(
          ForeignShape{std::string(file), walked.empty() ? "<root>" : walked, type_word(*node), "a mapping"});
    }
    if (i + 1 == segments.size()) {
      map->set(segments[i], std::move(value));
      return {};
    }
    walked += walked.empty() ? segments[i] : "." + segments[i];
    yaml::Value* next = map->find(segments[i]);
    node = next ? next : &map->set(segments[i], yaml::Mapping{});
  }
  return {};
}

const yaml::Value* read_dotted(const yaml::Value& doc, std::string_view dotted) {
  const yaml::Value* node = &doc;
  for (const auto& seg : split_dotted(dotted)) {
    const yaml::Mapping* map = node->as_mapping();
    if (!map) return nullptr;
    node = map->find(seg);
    if (!node) return nullptr;
  }
  return node;
}

std::expected<yaml::Value, yaml::ParseError> parse_document(std::string_view text) {
  if (is_blank(text)) return yaml::Value(yaml::Mapping{});
  return yaml::parse(text);
}

std::expected<void, ApplyError> sync_config(const Path& home, const proxy::LoopbackEndpoint& loopback, bool enabled,
                                            const std::vector<ManagedMcpServer>& servers, HostSyncReport& report) {
  const Path path = home / "config.yaml";
  const Path skills = home / "skills";
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(io_error("read config.yaml", path, text.error()));
  auto parsed = parse_document(text->value_or(""));
  if (!parsed) return std::unexpected(yaml_failure("parse", parsed.error().message()));
  yaml::Value doc = std::move(*parsed);
  if (!doc.is_mapping()) return std::unexpected(ForeignShape{path.string(), "<root>", "not a mapping", "a mapping"});
  const yaml::Value original = doc;
  yaml::Mapping& root = *doc.as_mapping();

  auto recorded = mcp_sidecar::read(mcp_sidecar::beside(path));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (auto* table = root.find("mcp_servers"); table && table->as_mapping()) {
    for (const auto& key : *recorded) table->as_mapping()->erase(key);
    drop_if_empty(root, "mcp_servers");
  }

  const yaml::Value skills_entry(skills.string());
  if (auto* s = root.find("skills"); s && s->as_mapping()) {
    if (auto* dirs = s->as_mapping()->find("external_dirs"); dirs && dirs->as_sequence()) {
      std::erase(*dirs->as_sequence(), skills_entry);
      if (dirs->as_sequence()->empty()) s->as_mapping()->erase("external_dirs");
    }
    drop_if_empty(root, "skills");
  }

  std::vector<std::string> owned;
  if (enabled) {
    yaml::Value* s = root.find("skills");
    if (!s || !s->as_mapping()) s = &root.set("skills", yaml::Mapping{});
    yaml::Value* dirs = s->as_mapping()->find("external_dirs");
    if (!dirs || !dirs->as_sequence()) dirs = &s->as_mapping()->set("external_dirs", yaml::Sequence{});
    if (std::find(dirs->as_sequence()->begin(), dirs->as_sequence()->end(), skills_entry) ==
        dirs->as_sequence()->end()) {
      dirs->as_sequence()->push_back(skills_entry);
    }

    if (!servers.empty()) {
      auto bearer = loopback.host_bearer(veltranquist_models::HostKind::Hermes);
      if (!bearer) {
        return std::unexpected(ApplyError::Io{"derive hermes host token for mcp_servers", std::move(bearer.error())});
      }
      for (const auto& server : servers) {
        const std::string key = mcp_registry::normalize_key(server.name.as_str());
        const bool ours = std::find(owned.begin(), owned.end(), key) != owned.end();
        const yaml::Value* table = root.find("mcp_servers");
        if (!ours && table && table->as_mapping() && table->as_mapping()->find(key)) {
          report.warn(host_sync::HostWarningKind::Manifest, veltranquist_models::HostKind::Hermes,
                      cat("Hermes config.yaml already has an MCP server `", key,
                          "` of the user's own; it was left as it is and the organisation's server of that name "
                          "was not added"));
          continue;
        }
        const std::string prefix = cat("mcp_servers.", key);
        for (auto&& [suffix, value] :
             {std::pair<std::string_view, std::string>{".url", loopback.mcp_url(key)},
              std::pair<std::string_view, std::string>{".headers.Authorization", *bearer},
              std::pair<std::string_view, std::string>{".transport", "streamable"}}) {
          if (auto r = write_dotted(doc, cat(prefix, suffix), yaml::Value(value)); !r) {
            return std::unexpected(std::move(r.error()));
          }
        }
        if (!ours) owned.push_back(key);
      }
    }
  }

  return mcp_sidecar::commit(path, *recorded, owned, [&]() -> std::expected<void, ApplyError> {
    if (doc == original) return {};
    auto out = yaml::write_block(doc, yaml::Quoting::Yaml11);
    if (!out) return std::unexpected(yaml_failure("serialize", out.error().message()));
    if (auto r = fsutil::atomic_write_0600(path, *out); !r) {
      return std::unexpected(io_error("write config.yaml", path, r.error()));
    }
    return {};
  });
}

}  // namespace veltranquist_bridge::integration::hermes
