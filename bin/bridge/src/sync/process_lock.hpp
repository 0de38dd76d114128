#pragma once
// The cross-process layer of sync exclusion: an exclusive advisory lock on
// "sync.lock" in the metadata folder. Runs inside one process are already
// serialised by the sync mutex; this keeps the command line, the launch agent
// and the desktop application from working on the bridge's state together.
#include <expected>
#include <filesystem>
#include <string_view>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/fsutil/lock.hpp>
#include <veltranquist_bridge/runtime/runtime.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge::sync::process_lock {

using Path = std::filesystem::path;

inline constexpr std::string_view kFileName = config::paths::dirs::kSyncLockFile;

// Holds "sync.lock" open with the lock taken; dropping it closes the file,
// which releases the lock. The file's content is never read or written.
class ProcessLock {
 public:
  explicit ProcessLock(fsutil::FileLock file) : file_(std::move(file)) {}
  ProcessLock(ProcessLock&&) noexcept = default;
  ProcessLock& operator=(ProcessLock&&) noexcept = default;

  const Path& path() const { return file_.path(); }

 private:
  fsutil::FileLock file_;
};

// The metadata folder (created 0700 when missing) joined with "sync.lock".
[[nodiscard]] std::expected<Path, SyncError> lock_path();

// Opens (creating) the file and takes the lock, blocking the calling thread for
// as long as another process holds it. A file removed while it was waited on
// (an uninstall takes the metadata folder) is opened afresh and waited on again.
[[nodiscard]] std::expected<ProcessLock, SyncError> open_and_lock(const Path& path);

// `lock_path`, then `open_and_lock` on the runtime's blocking pool, so the wait
// never holds up a worker.
runtime::Task<std::expected<ProcessLock, SyncError>> acquire(runtime::Runtime& rt);

}  // namespace veltranquist_bridge::sync::process_lock
