/*
 * Derives the paths around the single-instance lock and takes that lock without waiting. `acquire`
 * creates the folder, opens the file, tries the lock and only then rewrites the content, so a
 * process that loses returns before it reaches the holder's recorded id. Failures carry the step
 * that went wrong, while a lock held elsewhere is an ordinary, empty result.
 */
#include <veltranquist_bridge/single_instance/lock.hpp>

#include <unistd.h>

#include <cerrno>

namespace veltranquist_bridge::single_instance {

namespace fs = std::filesystem;

std::string SingletonError::message() const { return std::string(step) + " " + path.string() + ": " + error.message(); }

fs::path lock_dir(const std::optional<fs::path>& data_local_dir, std::string_view short_name) {
  fs::path base;
  if (data_local_dir) {
    base = *data_local_dir;
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return base / std::string(short_name);
}

fs::path lock_path(const std::optional<fs::path>& data_local_dir, std::string_view short_name) {
  return lock_dir(data_local_dir, short_name) / "bridge.lock";
}

// Works on a copy, so the caller's path stays as it is: "x/bridge.lock" gives "x/bridge.json".
fs::path sidecar_path(const fs::path& lock_path) { return fs::path(lock_path).replace_extension("json"); }

fs::path handoff_path(const fs::path& lock_path) { return fs::path(lock_path).replace_extension("handoff"); }

std::expected<std::optional<LockFile>, SingletonError> acquire(const fs::path& lock_path) {
  if (lock_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) return std::unexpected(SingletonError{"create lock dir", lock_path, ec});
  }
  auto file = LockFile::open(lock_path);
  if (!file) return std::unexpected(SingletonError{"open lock", lock_path, file.error().code()});
  auto taken = file->try_lock();
  if (!taken) return std::unexpected(SingletonError{"flock", lock_path, taken.error().code()});
  if (!*taken) return std::optional<LockFile>();
  // Overwrite whatever a previous holder left, however long it was.
  const std::string pid = std::to_string(::getpid()) + "\n";
  auto recorded = [&]() -> fsutil::IoResult<> {
    // Both calls are needed, because ftruncate leaves the file offset where it was. Without the
    // cut, "678" written over "12345" would leave a stray "5" line behind.
    if (::ftruncate(file->fd(), 0) != 0 || ::lseek(file->fd(), 0, SEEK_SET) != 0)
      return std::unexpected(fsutil::IoError::from_errno(errno));
    if (auto w = file->file().write_all(pid); !w) return w;
    return file->file().sync_all();
  }();
  // Returning here drops `file` and with it the lock, so a failed write does not block the next
  // start.
  if (!recorded) return std::unexpected(SingletonError{"write lock", lock_path, recorded.error().code()});
  return std::optional<LockFile>(std::move(*file));
}

}  // namespace veltranquist_bridge::single_instance
