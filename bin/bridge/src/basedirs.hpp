#pragma once
// Per-user base folders, from the installed environment. An XDG variable counts
// only when it holds an absolute path; otherwise the product's macOS layout under
// the home folder applies.
#include <filesystem>
#include <optional>

#include <string>

namespace veltranquist_bridge::basedirs {

// The current user's entry in the user database (by uid, never the environment).
struct UserEntry {
  std::string name;
  std::filesystem::path home;
};
std::optional<UserEntry> current_user_entry();

std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> config_dir();      // XDG_CONFIG_HOME, else ~/Library/Application Support
std::optional<std::filesystem::path> data_local_dir();  // XDG_DATA_HOME, else ~/Library/Application Support
std::optional<std::filesystem::path> cache_dir();       // XDG_CACHE_HOME, else ~/Library/Caches

// The bridge's configuration folder: config_dir / the brand's short name.
std::optional<std::filesystem::path> bridge_config_dir();

// Only the environment override; nullopt when it does not apply.
std::optional<std::filesystem::path> config_home_override();
std::optional<std::filesystem::path> data_home_override();
std::optional<std::filesystem::path> state_home_override();

}  // namespace veltranquist_bridge::basedirs
