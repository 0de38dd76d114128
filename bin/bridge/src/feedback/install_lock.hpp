#pragma once
// The feedback folder ("feedback" in the bridge's metadata folder) and the
// installation lock in it: held while a sync writes plugin and host files, so
// two bridge processes never write or read them back at the same time.
#include <filesystem>
#include <optional>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/fsutil/lock.hpp>

namespace veltranquist_bridge::feedback {

inline constexpr std::string_view kInstallLockFile = "install.lock";

// The feedback folder; none when the metadata folder cannot be resolved.
std::optional<std::filesystem::path> metadata_root();

// Creates the folder (0700), opens "install.lock" and takes its exclusive lock
// without waiting: the open lock, or none when another holder has it.
[[nodiscard]] fsutil::IoResult<std::optional<fsutil::FileLock>> try_installation_lock();

}  // namespace veltranquist_bridge::feedback
