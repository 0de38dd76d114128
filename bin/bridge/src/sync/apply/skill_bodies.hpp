#pragma once
// Skills whose body lives in a plugin file get it from the promoted plugin
// folder, checked against the skill's signed digest; a skill whose body cannot
// be taken is withheld from every host for this run.
#include <expected>
#include <filesystem>
#include <string>

#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::sync::apply::skill_bodies {

using veltranquist_models::bridge::manifest::entries::SkillEntry;

class SkillBodyError {
 public:
  enum class Kind { UnsafeSource, Read, Frontmatter, DigestMismatch };
  Kind kind;
  std::string detail;  // Read: the file; DigestMismatch: "computed|signed"
  std::string source;  // Read: the read error

  std::string message() const;
};

[[nodiscard]] std::expected<std::string, SkillBodyError> body_from_plugin(const SkillEntry& skill,
                                                                          const std::filesystem::path& plugin_dir,
                                                                          std::string_view source_path);
// True to keep the skill (its body filled in when it came from a file).
bool resolve(const std::filesystem::path& plugins_dir, SkillEntry& skill);

}  // namespace veltranquist_bridge::sync::apply::skill_bodies
