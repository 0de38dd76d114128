// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/process_lock.hpp>

#include <string>

#include <sys/stat.h>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::sync::process_lock {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::sync::process_lock";

SyncError persistence(const Path& path, fsutil::IoError err) {
  return SyncError(error::Persistence{path, std::move(err)});
}

// Whether the locked file is still the one `path` names. A run that waited on
// a removed file would otherwise go ahead beside one that made a new file and
// locked that.
bool still_named_by(const fsutil::FileLock& lock, const Path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(lock.fd(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

std::expected<Path, SyncError> lock_path() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir)
    return std::unexpected(
        persistence(Path(kFileName), fsutil::IoError::other("no bridge metadata directory is resolvable")));
  if (auto made = fsutil::create_dir_all_mode_0700(*dir); !made)
    return std::unexpected(persistence(*dir, made.error()));
  return *dir / kFileName;
}

std::expected<ProcessLock, SyncError> open_and_lock(const Path& path) {
  // Never truncated: the file is shared by every process and its content is irrelevant.
  auto file = fsutil::FileLock::open(path);
  if (!file) return std::unexpected(persistence(path, file.error()));

  auto taken = file->try_lock();
  if (!taken) return std::unexpected(persistence(path, taken.error()));
  if (*taken) return ProcessLock(std::move(*file));

  obs::info(kTarget, "another bridge process is syncing; waiting for it", {{"path", path.string()}});
  for (;;) {
    if (auto waited = file->lock(); !waited) return std::unexpected(persistence(path, waited.error()));
    if (still_named_by(*file, path)) return ProcessLock(std::move(*file));
    if (auto made = fsutil::create_dir_all_mode_0700(path.parent_path()); !made)
      return std::unexpected(persistence(path.parent_path(), made.error()));
    file = fsutil::FileLock::open(path);
    if (!file) return std::unexpected(persistence(path, file.error()));
  }
}

runtime::Task<std::expected<ProcessLock, SyncError>> acquire(runtime::Runtime& rt) {
  auto path = lock_path();
  if (!path) co_return std::unexpected(path.error());
  auto wait = [file = *path] { return open_and_lock(file); };
  std::string task_failure;
  try {
    auto locked = co_await runtime::spawn_blocking(rt, std::move(wait));
    co_return locked;
  } catch (...) {
    task_failure = runtime::exception_text(std::current_exception());
  }
  co_return std::unexpected(persistence(*path, fsutil::IoError::other(task_failure)));
}

}  // namespace veltranquist_bridge::sync::process_lock
