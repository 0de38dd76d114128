#include <veltranquist_bridge/sync/process_lock.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::sync::process_lock {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::sync::process_lock";

SyncError persistence(const Path& path, fsutil::IoError err) {
  return SyncError(error::Persistence{path, std::move(err)});
}

}  // namespace

std::expected<Path, SyncError> lock_path() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::unexpected(persistence("sync.lock", fsutil::IoError::other("no bridge metadata directory is resolvable")));
  if (auto made = fsutil::create_dir_all_mode_0700(*dir); !made) return std::unexpected(persistence(*dir, made.error()));
  return *dir / "sync.lock";
}

std::expected<ProcessLock, SyncError> open_and_lock(const Path& path) {
  // Never truncated: the file is shared by every process and its content is irrelevant.
  auto file = fsutil::FileLock::open(path);
  if (!file) return std::unexpected(persistence(path, file.error()));

  auto taken = file->try_lock();
  if (!taken) return std::unexpected(persistence(path, taken.error()));
  if (*taken) return ProcessLock(std::move(*file));

  obs::info(kTarget, "another bridge process is syncing; waiting for it", {{"path", path.string()}});
  if (auto waited = file->lock(); !waited) return std::unexpected(persistence(path, waited.error()));
  return ProcessLock(std::move(*file));
}

std::expected<ProcessLock, SyncError> acquire() {
  auto path = lock_path();
  if (!path) return std::unexpected(path.error());
  return open_and_lock(*path);
}

}  // namespace veltranquist_bridge::sync::process_lock
