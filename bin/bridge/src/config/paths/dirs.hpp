#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::config::paths::dirs {

using Path = std::filesystem::path;

std::optional<Path> bridge_working_dir();
std::optional<Path> bridge_metadata_dir();
std::optional<Path> bridge_staging_dir();
std::optional<Path> bridge_update_dir();
std::optional<Path> skill_budget_path();

// In the metadata folder: locked by a sync run for its whole length, and by
// an uninstall while it removes what a run would write.
inline constexpr std::string_view kSyncLockFile = "sync.lock";

// Writes a generated host profile into metadata/profiles with mode 0600.
[[nodiscard]] fsutil::IoResult<Path> write_persistent_profile(std::string_view file_name, std::string_view bytes);

}  // namespace veltranquist_bridge::config::paths::dirs
