#pragma once
// Per-user base folders, from the installed environment. An XDG variable counts
// only when it holds an absolute path; otherwise the platform's own folder under
// the home folder applies: on Linux the XDG defaults, on macOS its Library.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltranquist_bridge::basedirs {

// The current user's entry in the user database (by uid, never the environment).
struct UserEntry {
  std::string name;
  std::filesystem::path home;
};
std::optional<UserEntry> current_user_entry();

// Where each base folder lies under the home folder when its variable does not apply.
struct UnderHome {
  std::string_view config, data, cache, state, logs;
};
inline constexpr UnderHome kUnderHome =
#if defined(__APPLE__)
    {"Library/Application Support", "Library/Application Support", "Library/Caches", "Library/Application Support",
     "Library/Logs"};
#else
    {".config", ".local/share", ".cache", ".local/state", ".local/state"};
#endif

std::optional<std::filesystem::path> home_dir();
std::optional<std::filesystem::path> config_dir();      // XDG_CONFIG_HOME, else kUnderHome.config
std::optional<std::filesystem::path> data_local_dir();  // XDG_DATA_HOME, else kUnderHome.data
std::optional<std::filesystem::path> cache_dir();       // XDG_CACHE_HOME, else kUnderHome.cache
std::optional<std::filesystem::path> state_dir();       // XDG_STATE_HOME, else kUnderHome.state

// The user's Desktop folder, when it exists: on Linux the XDG_DESKTOP_DIR of
// config_dir's user-dirs.dirs (a localised name such as "Bureau"), else
// home/Desktop. None when neither is a folder, or when the entry names the home
// folder itself (which is how a desktop without one is set up).
std::optional<std::filesystem::path> desktop_dir();

// One entry of a user-dirs.dirs text ("XDG_DESKTOP_DIR" and the like): its
// "$HOME/..." or absolute value, unquoted; none when the text lacks it or gives
// it in another form.
std::optional<std::filesystem::path> user_dirs_entry(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

// The bridge's configuration folder: config_dir / the brand's short name.
std::optional<std::filesystem::path> bridge_config_dir();

// Only the environment override; nullopt when it does not apply.
std::optional<std::filesystem::path> config_home_override();
std::optional<std::filesystem::path> data_home_override();
std::optional<std::filesystem::path> state_home_override();

}  // namespace veltranquist_bridge::basedirs
