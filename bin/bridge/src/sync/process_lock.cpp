#include <veltranquist_bridge/sync/process_lock.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::sync::process_lock {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::sync::process_lock";

SyncError persistence(const Path& path, fsutil::IoError err) {
  return SyncError(error::Persistence{path, std::move(err)});
}

// flock, retried when a signal interrupts the wait.
int lock_file(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::expected<Path, SyncError> lock_path() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  if (!dir) return std::unexpected(persistence("sync.lock", fsutil::IoError::other("no bridge metadata directory is resolvable")));
  if (auto made = fsutil::create_dir_all_mode_0700(*dir); !made) return std::unexpected(persistence(*dir, made.error()));
  return *dir / "sync.lock";
}

std::expected<ProcessLock, SyncError> open_and_lock(const Path& path) {
  // No O_TRUNC: the file is shared by every process and its content is irrelevant.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(persistence(path, fsutil::IoError::from_errno(errno)));
  fsutil::File file(fd);

  int err = lock_file(fd, LOCK_EX | LOCK_NB);
  if (err == 0) return ProcessLock(path, std::move(file));
  if (err != EWOULDBLOCK) return std::unexpected(persistence(path, fsutil::IoError::from_errno(err)));

  obs::info(kTarget, "another bridge process is syncing; waiting for it", {{"path", path.string()}});
  err = lock_file(fd, LOCK_EX);
  if (err != 0) return std::unexpected(persistence(path, fsutil::IoError::from_errno(err)));
  return ProcessLock(path, std::move(file));
}

std::expected<ProcessLock, SyncError> acquire() {
  auto path = lock_path();
  if (!path) return std::unexpected(path.error());
  return open_and_lock(*path);
}

}  // namespace veltranquist_bridge::sync::process_lock
