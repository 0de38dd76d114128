/*
 * Reduces a skill's front matter to the keys the bridge does not write itself and renders those as
 * YAML block text, passing a writer error on to the caller.
 */
#include <veltranquist_models/bridge/manifest/skill_frontmatter.hpp>

#include <array>
#include <string_view>

namespace veltranquist_models::bridge::manifest::skill_frontmatter {

namespace {
constexpr std::array<std::string_view, 7> kPlatformOwned{
    "name", "title", "description", "tags", "category", "display_category", "hosts"};
}

bool is_platform_owned_skill_key(const yaml::Value& key) {
  const std::string* text = key.as_string();
  if (!text) return false;
  for (std::string_view owned : kPlatformOwned) {
    // Exact, case-sensitive match: "tags" is dropped but "Tags" passes through.
    if (*text == owned) return true;
  }
  return false;
}

[[nodiscard]] std::expected<std::string, yaml::WriteError> render_passthrough_frontmatter(
    const yaml::Mapping* frontmatter) {
  if (!frontmatter) return std::string();
  yaml::Mapping passthrough;
  for (const yaml::MappingEntry& entry : *frontmatter) {
    if (!is_platform_owned_skill_key(entry.key)) passthrough.push_back(entry.key, entry.value);
  }
  // A mapping with only "name" and "tags" ends here as empty text, so the writer never renders an
  // empty mapping.
  if (passthrough.empty()) return std::string();
  return yaml::write_block(yaml::Value(std::move(passthrough)));
}

}  // namespace veltranquist_models::bridge::manifest::skill_frontmatter
