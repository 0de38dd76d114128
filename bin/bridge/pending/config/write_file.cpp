/*
 * Edits the TOML config file as one read, change and write cycle under an exclusive lock. The edit
 * entry point resolves the path and hands over to edit_file, which makes the parent folder, takes
 * the lock, reads and parses the text, runs the caller's change on the document, reads the file
 * again and writes only if it still holds the same text. The lock lives in a LockFile on the
 * stack, so each return releases it.
 */
#include <veltranquist_bridge/config/write_file.hpp>

#include <veltranquist_bridge/config.hpp>  // config_path
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>  // atomic_write_0600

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

// Takes the sequence length from the lead byte, then gathers the code point six bits at a time; a
// stray continuation byte or a sequence cut off by the end is refused.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point per sequence length, which rejects overlong forms: C0 80 decodes to 0,
    // below 0x80 for two bytes. ED A0 80 decodes to 0xD800 and fails as a surrogate.
    static constexpr std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The file's text, absent when it does not exist; an error text otherwise.
std::expected<std::optional<std::string>, std::string> read_optional_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(os_error(errno));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(out));
}

// Creates the folder and its missing parents, each with mode 0700.
std::expected<void, std::string> create_dir_all_0700(const fs::path& dir) {
  fs::path cur;
  for (const fs::path& part : dir) {
    cur /= part;
    // For /a/b this tries /, /a and /a/b in turn; a part that already exists keeps its mode.
    if (::mkdir(cur.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(os_error(errno));
  }
  return {};
}

}  // namespace

fs::path lock_path(const fs::path& config) {
  // For example, config.toml gives config.toml.lock in the same folder.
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
    // Leaves one owner, as otherwise both destructors would close the same descriptor.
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
    // A missing folder leaves ec clear; it is set only when the check itself fails.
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
  // A missing file is edited as an empty document.
  auto doc = toml_doc::Document::parse(before->value_or(""));
  if (!doc) return std::unexpected(E::Malformed{path, std::make_shared<const toml_doc::ParseError>(doc.error())});

  // A refused change returns before the config is written.
  if (auto r = edit(*doc); !r) return r;

  auto after = read_optional_text(path);
  if (!after) return std::unexpected(E::Read{path, after.error()});
  // The lock binds only those who take it, so another program may have written meanwhile. Absent
  // and empty compare as different, so a file created since the first read counts too.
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
