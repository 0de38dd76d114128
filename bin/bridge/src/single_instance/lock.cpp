#include <veltranquist_bridge/single_instance/lock.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace veltranquist_bridge::single_instance {

namespace fs = std::filesystem;

std::string SingletonError::message() const {
  return std::string(step) + " " + path.string() + ": " + error.message();
}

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

fs::path sidecar_path(const fs::path& lock_path) { return fs::path(lock_path).replace_extension("json"); }

fs::path handoff_path(const fs::path& lock_path) { return fs::path(lock_path).replace_extension("handoff"); }

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void LockFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::optional<LockFile>, SingletonError> acquire(const fs::path& lock_path) {
  if (lock_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(lock_path.parent_path(), ec);
    if (ec) return std::unexpected(SingletonError{"create lock dir", lock_path, ec});
  }
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SingletonError{"open lock", lock_path, last_error()});
  LockFile file(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<LockFile>();
    return std::unexpected(SingletonError{"flock", lock_path, last_error()});
  }
  // Overwrite whatever a previous holder left, however long it was.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !write_all(fd, pid) || ::fsync(fd) != 0) {
    return std::unexpected(SingletonError{"write lock", lock_path, last_error()});
  }
  return std::optional<LockFile>(std::move(file));
}

}  // namespace veltranquist_bridge::single_instance
