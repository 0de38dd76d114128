/*
 * Resolves the feedback folder and tries for the installation lock in it, telling failure, a busy
 * lock and a held lock apart in the return value.
 */
#include <veltranquist_bridge/feedback/install_lock.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>

namespace veltranquist_bridge::feedback {

namespace {
// Keeps the original code, so callers can still test it; the text gains the prefix.
fsutil::IoError storage(const fsutil::IoError& e) {
  return fsutil::IoError(e.code(), "feedback storage failed: " + e.message());
}
}  // namespace

std::optional<std::filesystem::path> metadata_root() {
  auto m = config::paths::dirs::bridge_metadata_dir();
  if (!m) return std::nullopt;
  return *m / "feedback";
}

fsutil::IoResult<std::optional<fsutil::FileLock>> try_installation_lock() {
  auto root = metadata_root();
  if (!root) return std::unexpected(fsutil::IoError::other("feedback storage failed: device enrollment is required"));
  if (auto made = fsutil::create_dir_all_mode_0700(*root); !made) return std::unexpected(storage(made.error()));
  auto lock = fsutil::FileLock::open(*root / std::string(kInstallLockFile));
  if (!lock) return std::unexpected(storage(lock.error()));
  auto got = lock->try_lock(fsutil::LockMode::Exclusive);
  if (!got) return std::unexpected(storage(got.error()));
  // Busy is a success with an empty optional, not an error.
  if (!*got) return std::optional<fsutil::FileLock>{};
  // Moves the open lock out to the caller, who now owns it.
  return std::optional<fsutil::FileLock>(std::move(*lock));
}

}  // namespace veltranquist_bridge::feedback
