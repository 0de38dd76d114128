#pragma once
// Advisory whole-file locks (flock) on a lock file kept beside the state it
// guards: the configuration edit lock, the sync lock, the single-instance lock,
// the installation lock and the outbox locks. The lock belongs to the open file,
// so two opens in one process exclude each other just as two processes do, and
// it goes when the file is closed or its process ends.
#include <filesystem>

#include <sys/types.h>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::fsutil {

enum class LockMode { Shared, Exclusive };

struct LockFileOptions {
  mode_t mode = 0666;  // of a file that is created, before the umask
  bool create = true;  // create when missing; an existing file is never truncated
};

// An open lock file, and the lock once taken through it.
class FileLock {
 public:
  // Opens the file for reading and writing; takes no lock yet.
  [[nodiscard]] static IoResult<FileLock> open(const std::filesystem::path& path, LockFileOptions options = {});

  // Takes the lock, waiting as long as another open file holds a conflicting one.
  [[nodiscard]] IoResult<> lock(LockMode mode = LockMode::Exclusive);
  // Takes the lock without waiting: false when another open file holds a
  // conflicting one.
  [[nodiscard]] IoResult<bool> try_lock(LockMode mode = LockMode::Exclusive);

  const std::filesystem::path& path() const { return path_; }
  // For holders that record something in the file (the single-instance pid).
  File& file() { return file_; }
  int fd() const { return file_.fd(); }
  bool is_open() const { return file_.is_open(); }
  // Closes the file, which releases the lock.
  void close() { file_ = File(); }

 private:
  FileLock(std::filesystem::path path, File file) : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  File file_;
};

}  // namespace veltranquist_bridge::fsutil
