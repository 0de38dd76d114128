/*
 * Wraps flock in `IoResult`s: `open` only produces the descriptor, and both locking methods then
 * go through one retry loop, differing in whether they wait.
 */
#include <veltranquist_bridge/fsutil/lock.hpp>
#include <veltranquist_bridge/try.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

namespace veltranquist_bridge::fsutil {

namespace {

int operation(LockMode mode) { return mode == LockMode::Shared ? LOCK_SH : LOCK_EX; }

// flock, retried when a signal interrupts the wait; 0 or the errno value.
int flock_retrying(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

IoResult<FileLock> FileLock::open(const std::filesystem::path& path, LockFileOptions options) {
  // There is no O_TRUNC, so whatever a holder recorded in the file survives another process
  // opening it.
  auto file = VQ_TRY(File::open(path, O_RDWR | (options.create ? O_CREAT : 0), options.mode));
  return FileLock(path, std::move(file));
}

IoResult<> FileLock::lock(LockMode mode) {
  if (int err = flock_retrying(file_.fd(), operation(mode)); err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

IoResult<bool> FileLock::try_lock(LockMode mode) {
  const int err = flock_retrying(file_.fd(), operation(mode) | LOCK_NB);
  if (err == 0) return true;
  // With LOCK_NB a conflicting holder shows up as EWOULDBLOCK, which is an answer here and not an
  // error.
  if (err == EWOULDBLOCK) return false;
  return std::unexpected(IoError::from_errno(err));
}

}  // namespace veltranquist_bridge::fsutil
