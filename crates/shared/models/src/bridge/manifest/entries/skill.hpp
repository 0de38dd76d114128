#pragma once
// A skill of the signed manifest: its identity, signed digest, where its body comes
// from, who receives it and extra front-matter keys for the skill file. Read only.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/content.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/ids.hpp>
#include <veltranquist_models/bridge/manifest/entries/publication.hpp>
#include <veltranquist_models/bridge/manifest/skill_frontmatter.hpp>
#include <veltranquist_models/yaml_codec.hpp>

namespace veltranquist_models::bridge::manifest::entries {

// The plugin file that holds a skill's body.
struct SkillSource {
  veltranquist_identifiers::PluginId plugin_id;
  // Relative to the plugin's root; the sync engine refuses one that leaves it.
  std::string path;

  friend bool operator==(const SkillSource&, const SkillSource&) = default;
};
VQ_JSON_RECORD(SkillSource, req("plugin_id", &SkillSource::plugin_id), req("path", &SkillSource::path))

struct SkillEntry {
  std::optional<ManagedPublicationRef> publication;
  veltranquist_identifiers::SkillId id;
  veltranquist_identifiers::SkillName name;
  std::string description;
  std::string file_path;
  std::vector<std::string> tags;
  // For a body taken from a plugin file this covers the pass-through front matter
  // followed by the body.
  ids::Sha256Digest sha256;
  std::optional<std::string> instructions;
  std::optional<SkillSource> source;
  // Host kind names kept as texts: a host this build does not know must not fail
  // the whole manifest.
  std::vector<std::string> hosts;
  std::vector<veltranquist_identifiers::PluginId> plugins;
  std::optional<yaml::Mapping> frontmatter;

  // The YAML text of the front-matter keys the bridge does not write itself.
  [[nodiscard]] std::expected<std::string, yaml::WriteError> passthrough_frontmatter() const {
    return skill_frontmatter::render_passthrough_frontmatter(frontmatter);
  }

  friend bool operator==(const SkillEntry&, const SkillEntry&) = default;
};
VQ_JSON_RECORD(SkillEntry, opt("publication", &SkillEntry::publication), req("id", &SkillEntry::id),
               req("name", &SkillEntry::name), req("description", &SkillEntry::description),
               req("file_path", &SkillEntry::file_path), def("tags", &SkillEntry::tags),
               req("sha256", &SkillEntry::sha256), opt("instructions", &SkillEntry::instructions),
               opt("source", &SkillEntry::source), def("hosts", &SkillEntry::hosts),
               def("plugins", &SkillEntry::plugins), opt("frontmatter", &SkillEntry::frontmatter))

}  // namespace veltranquist_models::bridge::manifest::entries
