#pragma once
// The one place that names the folders the bridge reads and writes. Every
// function computes its path anew from the environment and the brand; nullopt
// means its base cannot be resolved.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::config::paths {

using Path = std::filesystem::path;

std::optional<Path> workspace_dir();
std::optional<Path> workspace_artifacts_dir();
std::optional<Path> drive_dir();

std::optional<Path> claude_config_dir_override();
std::optional<Path> claude_cli_home();
std::optional<Path> claude_cli_plugins_dir();
std::optional<Path> claude_cli_settings_path();
Path claude_code_policy_dir();

Path org_plugins_system();
// Claude Desktop's own system folder, whatever the environment overrides.
Path org_plugins_system_default();
std::optional<Path> org_plugins_user();

enum class OrgPluginsScope { System, User };
std::string_view as_str(OrgPluginsScope s);
struct OrgPluginsLocation {
  Path path;
  OrgPluginsScope scope;
};
// Claude Desktop's machine-wide files (its support folder, its managed
// preferences) exist under the system root.
bool claude_desktop_files_present();
// The system folder, except on Linux without Claude Desktop: the per-user one.
OrgPluginsLocation org_plugins_effective();
std::vector<Path> all_known_org_plugins_roots();

std::optional<Path> cowork3p_sessions_root();

}  // namespace veltranquist_bridge::config::paths
