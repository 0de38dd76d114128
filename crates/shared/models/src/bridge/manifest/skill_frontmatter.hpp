#pragma once

#include <veltranquist_models/yaml.hpp>

#include <expected>
#include <optional>
#include <string>

namespace veltranquist_models::bridge::manifest::skill_frontmatter {

// Keys the bridge writes itself ("name", "title", "description", "tags",
// "category", "display_category", "hosts"); only string keys can match.
bool is_platform_owned_skill_key(const yaml::Value& key);

// The YAML text of the front-matter keys that are not platform-owned, in their
// original order; empty when nothing remains. The skill's signed digest covers
// this text, so it must match the gateway's writer byte for byte.
[[nodiscard]] std::expected<std::string, yaml::WriteError> render_passthrough_frontmatter(
    const yaml::Mapping* frontmatter);

[[nodiscard]] inline std::expected<std::string, yaml::WriteError> render_passthrough_frontmatter(
    const std::optional<yaml::Mapping>& frontmatter) {
  return render_passthrough_frontmatter(frontmatter ? &*frontmatter : nullptr);
}

}  // namespace veltranquist_models::bridge::manifest::skill_frontmatter
