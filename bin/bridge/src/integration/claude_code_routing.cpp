/*
 * Reads Claude Code's settings files in order of precedence and tells whether the model endpoint
 * and key helper named there are the bridge's. current_routing works out the expected values
 * first, stops as Unconfigured when there is no helper command, and otherwise gives the file list
 * to routing. No file content is kept between calls, so each call reads the files again.
 */
#include <veltranquist_bridge/integration/claude_code_routing.hpp>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::integration::claude_code_routing {

namespace {

// The member's text when it is a non-empty string.
std::optional<std::string> non_empty_text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string() || it->value().as_string().empty()) return std::nullopt;
  return std::string(it->value().as_string());
}

std::optional<boost::json::object> read_object(const Path& path) {
  auto text = fsutil::read_optional(path);
  // A failed read and a missing file end the same way, as no object, so routing goes on to the
  // next file.
  if (!text || !*text) return std::nullopt;
  auto value = veltranquist_json::parse_raw(veltranquist_json::without_bom(**text));
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

}  // namespace

std::vector<Path> read_paths(const std::optional<Path>& config_dir) {
  std::vector<Path> out{config::paths::claude_code_policy_dir() / "managed-settings.json"};
  if (config_dir) {
    out.push_back(*config_dir / "settings.json");
  } else if (auto user = config::paths::claude_cli_settings_path()) {
    out.push_back(*user);
  }
  return out;
}

std::vector<Path> effective_read_paths() { return read_paths(config::paths::claude_config_dir_override()); }

std::optional<Expected> expected(std::optional<std::string> origin) {
  auto helper = install::mdm::claude_code_settings::current_helper_command();
  if (!helper) return std::nullopt;
  return Expected{std::move(*helper), std::move(origin)};
}

RoutingState routing(std::span<const Path> paths, const Expected& expected) {
  std::optional<std::string> base_url;
  std::optional<std::string> helper;
  for (const auto& path : paths) {
    auto doc = read_object(path);
    if (!doc) continue;
    // The two values are looked up independently, so they may come from different files: a managed
    // file with only the helper and a user file with only the base URL together count as
    // configured. Once found, a value is not replaced by a later file.
    if (!base_url) {
      if (auto env = doc->find("env"); env != doc->end() && env->value().is_object())
        base_url = non_empty_text(env->value().as_object(), "ANTHROPIC_BASE_URL");
    }
    if (!helper) helper = non_empty_text(*doc, "apiKeyHelper");
  }
  if (!helper || !base_url) return RoutingState::Unconfigured;
  // The helper is checked first, so when both values differ the result is StaleHelper.
  if (*helper != expected.helper) return RoutingState::StaleHelper;
  if (expected.gateway && *expected.gateway != *base_url) return RoutingState::StaleBaseUrl;
  return RoutingState::Routed;
}

RoutingState current_routing(std::optional<std::string> origin) {
  auto want = expected(std::move(origin));
  if (!want) return RoutingState::Unconfigured;
  const auto paths = effective_read_paths();
  return routing(paths, *want);
}

bool is_routed() { return current_routing(std::nullopt) == RoutingState::Routed; }

}  // namespace veltranquist_bridge::integration::claude_code_routing
