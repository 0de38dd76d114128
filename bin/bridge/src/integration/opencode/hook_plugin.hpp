#pragma once
// The JavaScript plugin through which OpenCode reports sessions, prompts and
// tool use to the gateway over the loopback proxy.
#include <string>
#include <string_view>

namespace veltranquist_bridge::integration::opencode::hook_plugin {

struct Fill {
  std::string_view track_url;
  std::string_view authorization;  // "Bearer {hook token}"
  std::string_view skill_map;      // compact JSON object
  std::string_view session_namespace;
};

// The template with its four placeholders filled in one pass, so a value is
// never taken for another placeholder.
std::string render(const Fill& fill);

// The template itself, placeholders in place.
std::string_view template_text();

}  // namespace veltranquist_bridge::integration::opencode::hook_plugin
