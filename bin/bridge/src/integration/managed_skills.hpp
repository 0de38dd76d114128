#pragma once
// The manifest's skills as plain skill folders in an agent's skills folder:
// one folder per skill holding a "SKILL.md", and a state file beside them that
// records which folders the bridge wrote, so only those are ever removed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/host_sync/report.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::integration::managed_skills {

using host_sync::ApplyError;
using host_sync::HostSyncReport;
using veltranquist_models::HostKind;
using veltranquist_models::HostProduct;
using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest::entries::SkillEntry;
using Path = std::filesystem::path;

inline constexpr std::string_view kStateFile = ".veltranquist-managed.json";

// ".veltranquist-managed.json"; a missing file is the empty state.
struct ManagedState {
  std::string version;
  std::vector<std::string> ids;  // folder names the bridge wrote
  std::vector<std::string> marketplaces;

  friend bool operator==(const ManagedState&, const ManagedState&) = default;
};
VQ_JSON_RECORD(ManagedState, req("version", &ManagedState::version), req("ids", &ManagedState::ids),
               def("marketplaces", &ManagedState::marketplaces))

// Plain: the folder is the skill id. Named: `skill_folder_name` of the id, and
// the "name:" of SKILL.md is the folder name.
enum class Naming : std::uint8_t { Plain, Named };

struct Selected {
  std::string folder;
  const SkillEntry* skill = nullptr;  // borrowed from the manifest
};

// One agent's skills destination.
struct SkillTarget {
  Path root;
  Naming naming = Naming::Plain;
  HostKind host = HostKind::Hermes;  // its product's skills are selected; warnings name it

  // The manifest's skills for the host's product, sorted by folder name.
  [[nodiscard]] std::expected<std::vector<Selected>, ApplyError> selected(const SignedManifest& manifest) const;
  // Writes the selected skills, prunes the ones recorded earlier and no longer
  // selected, and records the new set. A folder of that name that the bridge
  // did not record and whose SKILL.md is not the bridge's text is the user's:
  // it is left as it is, with a warning in `report`.
  [[nodiscard]] std::expected<void, ApplyError> apply(const SignedManifest& manifest, HostSyncReport& report) const;
  // Removes every recorded skill folder and the state file.
  [[nodiscard]] std::expected<void, ApplyError> clear() const;
};

// ASCII letters and digits lower-cased, every run of other characters one "-",
// no "-" at either end, at most 64 bytes.
std::string skill_folder_name(std::string_view id);

// A skill with no hosts, or one naming a host kind of the product.
bool skill_targets_product(const SkillEntry& skill, HostProduct product);

[[nodiscard]] std::expected<ManagedState, ApplyError> read_managed_state(const Path& skills_dir);
[[nodiscard]] std::expected<void, ApplyError> remove_managed_skills(const Path& skills_dir);
[[nodiscard]] std::expected<std::vector<Selected>, ApplyError> select_skills(const SkillTarget& target,
                                                                             const SignedManifest& manifest);

// SKILL.md: the instructions as they are when they carry their own front
// matter, else the bridge's front matter followed by them.
[[nodiscard]] std::expected<std::string, ApplyError> skill_markdown(const SkillEntry& skill);
// In named mode the front matter's "name:" is the folder name.
[[nodiscard]] std::expected<std::string, ApplyError> skill_markdown_named(const SkillTarget& target,
                                                                          const SkillEntry& skill,
                                                                          std::string_view folder);
// "---\nname: {}\ndescription: {}\n{pass-through}---\n\n"; the description is
// double-quoted where YAML would read it otherwise.
[[nodiscard]] std::expected<std::string, ApplyError> render_front_matter(const SkillEntry& skill,
                                                                         std::string_view name);
std::string with_trailing_newline(std::string text);

}  // namespace veltranquist_bridge::integration::managed_skills
