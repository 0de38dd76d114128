#pragma once
// The per-user single-instance lock of the desktop application: an advisory
// whole-file lock on "bridge.lock", taken without waiting. The running-instance
// record and the restart hand-off marker live beside it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <veltranquist_bridge/fsutil/lock.hpp>

namespace veltranquist_bridge::single_instance {

struct SingletonError {
  const char* step;  // "create lock dir", "open lock", "flock", "write lock"
  std::filesystem::path path;
  std::error_code error;

  std::string message() const;
};

// The folder of the lock: the local data folder (the system's temporary
// folder when that cannot be resolved) joined with the brand's short name.
std::filesystem::path lock_dir(const std::optional<std::filesystem::path>& data_local_dir, std::string_view short_name);
std::filesystem::path lock_path(const std::optional<std::filesystem::path>& data_local_dir,
                                std::string_view short_name);
// The running-instance record ("bridge.json") and the hand-off marker
// ("bridge.handoff") beside a lock path.
std::filesystem::path sidecar_path(const std::filesystem::path& lock_path);
std::filesystem::path handoff_path(const std::filesystem::path& lock_path);

// The open lock file; the lock is held until it is closed or dropped.
using LockFile = fsutil::FileLock;

// Takes the lock without waiting: the open file when taken, none when another
// process holds it. The file then holds this process's id and a line break.
[[nodiscard]] std::expected<std::optional<LockFile>, SingletonError> acquire(const std::filesystem::path& lock_path);

}  // namespace veltranquist_bridge::single_instance
