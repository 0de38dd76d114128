/*
 * Judges whether Claude Code's settings send it through the bridge and turns the answer into
 * report lines. check_settings drives the rest: it works out which files Claude Code reads and
 * what routing they should hold, then passes that one verdict to check_file for each settings file
 * on disk. The file checks look at one document at a time, while check_effective_routing judges
 * the files Claude Code reads as a set. Lines about the environment come last and appear only when
 * a variable that interferes is set.
 */
#include <veltranquist_bridge/cli/doctor/claude_code.hpp>

#include <cstdlib>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::cli::doctor::claude_code {

namespace routing = integration::claude_code_routing;

namespace {

constexpr std::string_view kSettings = "claude code settings";
constexpr std::string_view kRouting = "claude code routing";

// A variable that is set but empty comes back as an empty string, not as none, so callers treat it
// as set.
std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// The tests run from most to least decisive and the first that applies is the whole answer, so one
// file yields exactly one line. A forced login is reported even when the routing below it is
// correct.
Check check_file(const Path& path, const std::string& origin, bool routed_elsewhere) {
  const std::string p = path.string();
  // The result has two layers, a failed read and a file that is not there; both end as the same
  // failure here.
  auto text = fsutil::read_optional(path);
  if (!text || !*text) return Check::fail(kSettings, p + ": cannot read settings");
  auto doc = veltranquist_json::parse_raw(**text);
  if (!doc || !doc->is_object()) return Check::fail(kSettings, p + ": invalid settings JSON");
  const auto& o = doc->as_object();
  // The mere presence of either key counts, whatever its value.
  if (o.contains("forceLoginMethod") || o.contains("forceLoginOrgUUID"))
    return Check::fail(kSettings,
                       p + ": forced login policy can block gateway authentication; contact your administrator");
  // Stays null when there is no `env` object or it lacks the key. The tests below treat that the
  // same as a value that is not a string.
  const boost::json::value* base = nullptr;
  if (auto env = o.find("env"); env != o.end() && env->value().is_object())
    base = env->value().as_object().if_contains("ANTHROPIC_BASE_URL");
  // Must come before the general warning below, which has the same condition without
  // `routed_elsewhere` and would otherwise hide this case.
  if ((!base || !base->is_string()) && routed_elsewhere)
    return Check::ok(kSettings, p + ": no gateway routing of its own; the other settings Claude Code reads route it");
  if (!base || !base->is_string())
    return Check::warn(kSettings, p + ": no persistent gateway routing; use --settings for a per-session profile");
  if (base->as_string() != origin)
    return Check::fail(kSettings,
                       p + ": routing differs from this bridge; re-enrol if this file should use the gateway");
  // Any non-empty string passes. Whether it is the helper this bridge writes is judged in
  // check_effective_routing, through its StaleHelper state.
  if (const auto* helper = o.if_contains("apiKeyHelper"); helper && helper->is_string() && !helper->as_string().empty())
    return Check::ok(kSettings, p + ": proxy routing and helper configured");
  return Check::fail(kSettings, p + ": missing credential helper; run install --host claude-code");
}

// Gives one line for the whole set of paths. The switch returns for each state but Routed, which
// breaks out to the success line at the end.
Check check_effective_routing(const std::vector<Path>& paths, const std::optional<routing::Expected>& expected) {
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.string());
  const std::string paths_text = join(texts, ", ");
  auto standalone = install::mdm::claude_code_settings::standalone_settings_path();
  const std::string standalone_text = standalone ? standalone->string() : "the bridge's claude-code-settings.json";
  // Without an expected routing there is nothing to compare the files with, so the state is
  // Unconfigured and the line fails.
  const auto state = expected ? routing::routing(paths, *expected) : routing::RoutingState::Unconfigured;
  auto stale = [&](std::string_view key) {
    return Check::fail(kRouting,
                       "Claude Code will ask for a login: the " + std::string(key) + " in " + paths_text +
                           " is not the one this bridge writes (a reinstall moved the bridge or its port); run "
                           "sync or install --host claude-code to rewrite it — the managed-settings file needs "
                           "an elevated shell");
  };
  switch (state) {
    case routing::RoutingState::Unconfigured:
      return Check::fail(kRouting,
                         "Claude Code will ask for a login: none of " + paths_text +
                             " sets both ANTHROPIC_BASE_URL and apiKeyHelper; run install --host claude-code, "
                             "or launch with `claude --settings " +
                             standalone_text + "`");
    case routing::RoutingState::StaleHelper: return stale("apiKeyHelper");
    case routing::RoutingState::StaleBaseUrl: return stale("ANTHROPIC_BASE_URL");
    case routing::RoutingState::Routed: break;
  }
  return Check::ok(kRouting, "gateway routing and helper set in " + paths_text);
}

Check check_config_dir_override(std::string_view value) {
  return Check::warn("claude code config dir",
                     "CLAUDE_CONFIG_DIR=" + std::string(value) +
                         " moves Claude Code's user settings; enrolment writes ~/.claude/settings.json, which this "
                         "shell's Claude Code does not read");
}

std::optional<Check> check_env_credentials() {
  std::vector<std::string> set;
  // Both names are tested so that the message lists each one the user has to unset.
  for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"})
    if (env_var(name)) set.emplace_back(name);
  if (set.empty()) return std::nullopt;
  return Check::warn("claude code credentials",
                     join(set, " and ") +
                         " set in this environment, which outranks apiKeyHelper; unset it so "
                         "Claude Code uses the gateway credential");
}

// The paths handed to the routing check and the candidates below are two separate lists: the first
// follows CLAUDE_CONFIG_DIR, the second is the managed, user and standalone files.
std::vector<Check> check_settings(const std::string& origin) {
  std::vector<Check> out;
  const auto dir = env_var("CLAUDE_CONFIG_DIR");
  const auto read = routing::read_paths(dir ? std::optional<Path>(*dir) : std::nullopt);
  const auto expected = routing::expected(origin);
  // Computed once before the loop, since it softens the verdict on each candidate that has no
  // routing of its own.
  const bool routed = expected && routing::routing(read, *expected) == routing::RoutingState::Routed;
  std::vector<Path> candidates{config::paths::claude_code_policy_dir() / "managed-settings.json"};
  if (auto user = config::paths::claude_cli_settings_path()) candidates.push_back(*user);
  if (auto standalone = install::mdm::claude_code_settings::standalone_settings_path())
    candidates.push_back(*standalone);
  for (const auto& path : candidates) {
    std::error_code ec;
    // The error-code overload keeps an unreachable path from throwing; such a path is skipped like
    // an absent one.
    if (std::filesystem::exists(path, ec)) out.push_back(check_file(path, origin, routed));
  }
  // Has to run before the lines below are added, because an empty list is what shows that no
  // candidate file existed.
  if (out.empty())
    out.push_back(Check::warn(kSettings, "not enrolled; run install --host claude-code to create gateway settings"));
  out.push_back(check_effective_routing(read, expected));
  if (dir) out.push_back(check_config_dir_override(*dir));
  if (auto creds = check_env_credentials()) out.push_back(std::move(*creds));
  return out;
}

}  // namespace veltranquist_bridge::cli::doctor::claude_code
