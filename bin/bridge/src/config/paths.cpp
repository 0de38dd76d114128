/*
 * Derives the folders and files used for the workspace, Claude's settings, organisation plugins
 * and the bridge's own state. Each function starts from an environment override or a platform base
 * and appends fixed names, and a base that cannot be resolved passes through the dependent
 * functions as nullopt. Apart from claude_desktop_files_present, the choices built on it,
 * cowork3p_sessions_root and write_persistent_profile, the code only composes paths, so a returned
 * path need not exist.
 */
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/machine_root.hpp>
#include <veltranquist_bridge/system_root.hpp>
#include <veltranquist_bridge/try.hpp>

namespace veltranquist_bridge::config::paths {

namespace {

using environment::Environment;

// Selects the variable by member pointer and returns a copy, so the result does not depend on how
// long the environment snapshot lives.
std::optional<std::string> env(std::optional<std::string> Environment::*variable) {
  return (*environment::current()).*variable;
}

// The platform home lookup (not the HOME override rules of home_dir).
std::optional<Path> home() { return basedirs::home_dir(); }

std::optional<Path> app_support_under_home() {
  auto h = home();
  if (!h) return std::nullopt;
  return *h / "Library" / "Application Support";
}

}  // namespace

std::optional<Path> workspace_dir() {
  const auto& b = brand::get();
  // An empty brand name means no workspace. Appending it would yield the home folder itself, and
  // the artifacts and Drive folders would then land directly in it.
  if (b.workspace_dir_name.empty()) return std::nullopt;
  std::optional<Path> base;
  if (auto up = env(&Environment::user_profile))
    base = Path(*up);
  else
    base = home();
  if (!base) return std::nullopt;
  return *base / std::string(b.workspace_dir_name);
}

std::optional<Path> workspace_artifacts_dir() {
  auto w = workspace_dir();
  if (!w) return std::nullopt;
  return *w / "veltranquist" / "artifacts";
}

std::optional<Path> drive_dir() {
  auto w = workspace_dir();
  if (!w) return std::nullopt;
  return *w / "Drive";
}

std::optional<Path> claude_config_dir_override() {
  if (auto v = env(&Environment::claude_config_dir)) return Path(*v);
  return std::nullopt;
}

// The override stands for the whole ".claude" folder, not its parent: with "/x" set, the plugins
// folder is "/x/plugins".
std::optional<Path> claude_cli_home() {
  if (auto o = claude_config_dir_override()) return o;
  auto h = home();
  if (!h) return std::nullopt;
  return *h / ".claude";
}

std::optional<Path> claude_cli_plugins_dir() {
  auto h = claude_cli_home();
  if (!h) return std::nullopt;
  return *h / "plugins";
}

std::optional<Path> claude_cli_settings_path() {
  auto h = claude_cli_home();
  if (!h) return std::nullopt;
  return *h / "settings.json";
}

// Where Claude Code's Linux release reads its managed settings and MCP policy
// (the macOS release reads "/Library/Application Support/ClaudeCode").
Path claude_code_policy_dir() { return machine_root::current().resolve("/etc/claude-code"); }

Path org_plugins_system_default() {
  return machine_root::current().resolve("/Library/Application Support/Claude/org-plugins");
}

// The override is used as given, whereas the default is resolved under the machine root.
Path org_plugins_system() {
  if (auto v = env(&Environment::org_plugins_system)) return Path(*v);
  return org_plugins_system_default();
}

// The data-home override is tried first; without it the base is "Library/Application Support"
// under home, with no platform test.
std::optional<Path> org_plugins_user() {
  std::optional<Path> base = basedirs::data_home_override();
  if (!base) base = app_support_under_home();
  if (!base) return std::nullopt;
  return *base / "Claude" / "org-plugins";
}

std::string_view as_str(OrgPluginsScope s) { return s == OrgPluginsScope::System ? "system" : "user"; }

bool claude_desktop_files_present() {
  const auto root = machine_root::current();
  // The error_code overloads report failure instead of throwing, so a location that cannot be
  // examined counts as absent.
  std::error_code ec;
  if (std::filesystem::is_directory(root.resolve("/Library/Application Support/Claude"), ec)) return true;
  const Path prefs = root.resolve("/Library/Managed Preferences");
  constexpr std::string_view kPrefs = "com.anthropic.claudefordesktop.plist";
  if (std::filesystem::exists(prefs / kPrefs, ec)) return true;
  auto user = basedirs::current_user_entry();
  // The per-user preferences sit in a subfolder named after the account. An empty name would only
  // repeat the machine-wide check above.
  return user && !user->name.empty() && std::filesystem::exists(prefs / user->name / kPrefs, ec);
}

OrgPluginsLocation org_plugins_effective() {
#if !defined(__APPLE__) && !defined(_WIN32)
  // Claude Desktop has no Linux release: unless its files are on this machine
  // (or the environment names the folder), the organisation plugins the other
  // agents take from live in the per-user folder, which needs no administrator.
  if (!env(&Environment::org_plugins_system) && !claude_desktop_files_present()) {
    // If the per-user folder cannot be resolved, control falls through to the system folder, so
    // callers receive a location in every case.
    if (auto user = org_plugins_user()) return {*user, OrgPluginsScope::User};
  }
#endif
  return {org_plugins_system(), OrgPluginsScope::System};
}

// Lists the system folder first and the per-user one when it resolves, whichever of them
// org_plugins_effective would choose.
std::vector<Path> all_known_org_plugins_roots() {
  std::vector<Path> roots{org_plugins_system()};
  if (auto u = org_plugins_user()) roots.push_back(*u);
  return roots;
}

// The override and Application Support are alternatives, so at most one candidate is tried. When
// it is not a directory its path is still returned, so a value does not prove that the folder
// exists.
std::optional<Path> cowork3p_sessions_root() {
  std::vector<Path> candidates;
  if (auto x = basedirs::config_home_override())
    candidates.push_back(*x);
  else if (auto a = app_support_under_home())
    candidates.push_back(*a);
  std::optional<Path> first;
  for (const auto& c : candidates) {
    Path p = c / "Claude-3p" / "local-agent-mode-sessions";
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) return p;
    if (!first) first = p;
  }
  return first;
}

namespace dirs {

// The metadata, staging and update folders all hang below this one, so changing its base or the
// brand's data_dir_name moves them together.
std::optional<Path> bridge_working_dir() {
  auto base = basedirs::state_dir();
  if (!base) return std::nullopt;
  return *base / std::string(brand::get().data_dir_name);
}

std::optional<Path> bridge_metadata_dir() {
  auto w = bridge_working_dir();
  if (!w) return std::nullopt;
  return *w / "metadata";
}

std::optional<Path> bridge_staging_dir() {
  auto w = bridge_working_dir();
  if (!w) return std::nullopt;
  return *w / "staging";
}

std::optional<Path> bridge_update_dir() {
  auto w = bridge_working_dir();
  if (!w) return std::nullopt;
  return *w / "updates";
}

std::optional<Path> skill_budget_path() {
  auto m = bridge_metadata_dir();
  if (!m) return std::nullopt;
  return *m / "claude-code-skill-budget.json";
}

// Returns the path written, or the first error met. A missing metadata folder is reported as
// no_such_file_or_directory, because this result type has no nullopt case.
fsutil::IoResult<Path> write_persistent_profile(std::string_view file_name, std::string_view bytes) {
  auto m = bridge_metadata_dir();
  if (!m)
    return std::unexpected(fsutil::IoError(std::make_error_code(std::errc::no_such_file_or_directory),
                                           "no per-user bridge metadata directory"));
  Path profiles = *m / "profiles";
  // The folder has to be in place before the file is written into it; a failure here returns at
  // once and leaves the target untouched.
  VQ_TRY(fsutil::create_dir_all_mode_0700(profiles));
  Path target = profiles / std::string(file_name);
  VQ_TRY(fsutil::atomic_write_0600(target, bytes));
  return target;
}

}  // namespace dirs

}  // namespace veltranquist_bridge::config::paths
