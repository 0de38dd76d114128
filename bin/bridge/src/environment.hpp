#pragma once
// The process environment as the bridge reads it. The entry captures it once
// (`from_process`) and installs it before anything else runs; everything below
// reads the installed value, never the process environment itself, so tests
// fill their own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltranquist_bridge::environment {

struct Environment {
  // Base folders.
  std::optional<std::string> home;             // HOME
  std::optional<std::string> xdg_config_home;  // XDG_CONFIG_HOME
  std::optional<std::string> xdg_data_home;    // XDG_DATA_HOME
  std::optional<std::string> xdg_cache_home;   // XDG_CACHE_HOME
  std::optional<std::string> xdg_state_home;   // XDG_STATE_HOME
  std::optional<std::string> xdg_runtime_dir;  // XDG_RUNTIME_DIR
  std::optional<std::string> user_profile;     // USERPROFILE
  // Agents and the platform.
  std::optional<std::string> claude_config_dir;         // CLAUDE_CONFIG_DIR
  std::optional<std::string> codex_home;                // CODEX_HOME
  std::optional<std::string> codex_system_config;       // CODEX_SYSTEM_CONFIG
  std::optional<std::string> hermes_home;               // HERMES_HOME
  std::optional<std::string> user;                      // USER: names the user's managed-preferences folder
  std::optional<std::string> path;                      // PATH
  std::optional<std::string> appdata;                   // APPDATA: where npm puts agents' commands on Windows
  std::optional<std::string> lang;                      // LANG
  std::optional<std::string> bundle_identifier;         // __CFBundleIdentifier
  std::optional<std::string> log_filter;                // BRIDGE_LOG
  std::optional<std::string> dbus_session_bus_address;  // DBUS_SESSION_BUS_ADDRESS: where the Secret Service is asked
  // The brand's own, "{env_prefix}_{suffix}".
  std::optional<std::string> config_file;         // CONFIG
  std::optional<std::string> pat;                 // PAT
  std::optional<std::string> org_plugins_system;  // ORG_PLUGINS_SYSTEM
  // Root under which the agents' machine-wide folders (Claude Code's policy
  // folder) are found; tests point it into their own folder.
  std::optional<std::string> system_root;           // SYSTEM_ROOT
  std::optional<std::string> log_format;            // LOG_FORMAT
  std::optional<std::string> egress_allowed_hosts;  // EGRESS_ALLOWED_HOSTS: Cowork's egress allow-list
  // "none": the desktop starts no browser for its settings window and leaves
  // the window's address in the metadata folder for a test to open.
  std::optional<std::string> webview;  // WEBVIEW

  // Every variable above, read from the process with the current brand's prefix.
  static Environment from_process();

  // The field a variable of that name fills, or null for a variable the bridge
  // does not read. Brand variables are named with the current brand's prefix.
  std::optional<std::string>* slot(std::string_view name);
  const std::optional<std::string>* slot(std::string_view name) const;
};

// An account of the user database.
struct Account {
  std::string name;
  unsigned uid = 0;
  unsigned gid = 0;
  std::string home;
  friend bool operator==(const Account&, const Account&) = default;
};
// The user database's entry (getpwnam_r, getpwuid_r); none without one.
std::optional<Account> account_named(const std::string& name);
std::optional<Account> account_of(unsigned uid);

// What the process knows of the user who ran it through sudo.
struct SudoInvoker {
  unsigned euid = 0;
  std::optional<std::string> sudo_user;  // SUDO_USER
  std::optional<std::string> sudo_uid;   // SUDO_UID
  std::optional<std::string> root_home;  // uid 0's home in the user database
  std::optional<Account> account;        // SUDO_USER's entry in the user database

  // The process's own: asked of the user database only for a root process
  // that sudo started for another user.
  static SudoInvoker of_process();
};

// The account that ran a root process through sudo: SUDO_USER's entry, other
// than root's, whose uid is SUDO_UID and whose home is absolute; none otherwise.
std::optional<Account> sudo_account(const SudoInvoker& who);

// `env` as the user who ran the program through sudo would have it: their home
// in place of root's, which sudo on Linux puts in HOME, and no base folder left
// inside root's home, so that `sudo {slug} install` prepares that user's folders
// (as sudo on macOS, which keeps HOME, does). A HOME the caller set elsewhere
// stays; without a sudo account nothing changes.
Environment for_sudo_invoker(Environment env, const SudoInvoker& who);

// `path` is `folder` or lies below it, compared as written (lexically normal).
bool lies_within(const std::string& path, const std::string& folder);

// The installed environment; until something is installed, the process's own,
// captured at the first call.
std::shared_ptr<const Environment> current();
void install(Environment env);
void install(std::shared_ptr<const Environment> env);

}  // namespace veltranquist_bridge::environment
