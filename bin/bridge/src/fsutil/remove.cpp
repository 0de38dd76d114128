/*
 * Deletes paths under two policies: `remove_verified` hands failures back to its caller, while the
 * leftover functions turn them into a warning and carry on. Both accept a path that is already
 * gone.
 */
#include <veltranquist_bridge/fsutil/remove.hpp>

#include <veltranquist_bridge/obs/log.hpp>

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace veltranquist_bridge::fsutil::remove {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::fsutil::remove";

void warn_not_removed(std::string_view message, const std::string& error, const fs::path& path) {
  obs::warn(kTarget, message, {{"error", error}, {"path", path.string()}});
}
}  // namespace

IoResult<> remove_verified(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Captured before the message is built, because the string work may change errno.
    IoError err = IoError::from_errno(errno);
    return std::unexpected(io_context("remove " + path.string(), err));
  }
  // lstat looks at the entry itself, so a dangling link still counts as something left behind.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    return std::unexpected(IoError::other(path.string() + " still exists after deletion"));
  }
  // Only ENOENT proves absence; with EACCES, for instance, the file may still be there.
  if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
  return {};
}

void remove_leftover_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    warn_not_removed("leftover file was not removed", IoError::from_errno(errno).message(), path);
  }
}

void remove_leftover_dir(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    warn_not_removed("leftover directory was not removed", ec.message(), path);
  }
}

}  // namespace veltranquist_bridge::fsutil::remove
