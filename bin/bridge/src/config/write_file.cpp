#include <veltranquist_bridge/config/write_file.hpp>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltranquist_bridge::config::write {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return cat(std::system_category().message(err), " (os error ", err, ")"); }

std::expected<std::optional<std::string>, std::string> read_optional_text(const fs::path& path) {
  auto r = fsutil::read_optional(path);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

std::expected<void, std::string> create_dir_all_0700(const fs::path& dir) {
  auto r = fsutil::create_dir_all_mode_0700(dir);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

}  // namespace

fs::path lock_path(const fs::path& config) {
  fs::path lock = config;
  lock.replace_extension("toml.lock");
  return lock;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<LockFile, ConfigWriteError> open_lock(const fs::path& lock, LockOpenOptions options) {
  int flags = O_RDWR | O_CLOEXEC | (options.create ? O_CREAT : 0);
  int fd = ::open(lock.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(ConfigWriteError::Write{lock, os_error(errno)});
  return LockFile(fd);
}

std::expected<void, ConfigWriteError> edit_file(const fs::path& path, const Edit& edit) {
  using E = ConfigWriteError;
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    bool exists = fs::exists(parent, ec);
    if (ec) return std::unexpected(E::Read{parent, os_error(ec.value())});
    if (!exists) {
      if (auto r = create_dir_all_0700(parent); !r) return std::unexpected(E::Write{parent, r.error()});
    }
  }

  const fs::path lock = lock_path(path);
  auto lock_file = open_lock(lock);
  if (!lock_file) return std::unexpected(lock_file.error());
  // Waits as long as another edit holds the lock; the lock goes with the descriptor.
  while (::flock(lock_file->fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(E::Write{lock, os_error(errno)});
  }

  auto before = read_optional_text(path);
  if (!before) return std::unexpected(E::Read{path, before.error()});
  auto doc = toml_doc::Document::parse(before->value_or(""));
  if (!doc) return std::unexpected(E::Malformed{path, std::make_shared<const toml_doc::ParseError>(doc.error())});

  if (auto r = edit(*doc); !r) return r;

  auto after = read_optional_text(path);
  if (!after) return std::unexpected(E::Read{path, after.error()});
  if (*after != *before) return std::unexpected(E::ConcurrentEdit{path});

  if (auto r = fsutil::atomic_write_0600(path, doc->text()); !r) return std::unexpected(E::Write{path, r.error().message()});
  return {};
}

std::expected<void, ConfigWriteError> edit(const Edit& change) {
  auto path = config::config_path();
  if (!path) return std::unexpected(ConfigWriteError::PathUnresolvable{});
  return edit_file(*path, change);
}

}  // namespace veltranquist_bridge::config::write
