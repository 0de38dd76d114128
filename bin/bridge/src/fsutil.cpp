#include <veltranquist_bridge/fsutil.hpp>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/fd_write.hpp>
#include <veltranquist_bridge/fsutil/temp_names.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/try.hpp>
#include <veltranquist_identifiers/unicode.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltranquist_bridge::fsutil {

namespace fs = std::filesystem;

namespace {

class OtherCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "veltranquist_bridge::fsutil"; }
  std::string message(int) const override { return "other error"; }
};

IoError last_os_error() { return IoError::from_errno(errno); }

IoError from_error_code(std::error_code ec) { return IoError(ec, ec.message()); }

std::string uuid_v4() {
  std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0fU) | 0x40U);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3fU) | 0x80U);
  std::string hex = hash::hex_encode(std::span<const std::uint8_t>(b));
  for (std::size_t at : {20, 16, 12, 8}) hex.insert(at, 1, '-');
  return hex;
}

fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

struct TempFile {
  fs::path path;
  File file;
};

// Creates a new file in `dir` that no other writer can have opened: O_EXCL
// with a random name, retried on the rare collision.
[[nodiscard]] IoResult<TempFile> create_temp_in(const fs::path& dir, std::string_view stem) {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = dir / temp_names::fresh_name(stem);
    auto file = File::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (file) return TempFile{std::move(candidate), std::move(*file)};
    if (!file.error().is(std::errc::file_exists) || attempt >= 64) return std::unexpected(file.error());
  }
}

[[nodiscard]] IoResult<std::string> read_all(const fs::path& path) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  const int fd = file->fd();
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  // Left uninitialised: zeroing it cost more than reading a small file.
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

[[nodiscard]] IoResult<> sync_folder(const fs::path& dir) {
  auto folder = VQ_TRY(File::open(dir, O_RDONLY | O_DIRECTORY));
  return folder.sync_all();
}

[[nodiscard]] IoResult<bool> exists(const fs::path& path, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_os_error());
}

std::string octal(mode_t mode) {
  std::array<char, 16> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<unsigned>(mode), 8);
  return std::string(buf.data(), end);
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::error_code other_error() {
  static const OtherCategory category;
  return std::error_code(1, category);
}

IoError IoError::from_errno(int err) {
  std::error_code ec(err, std::system_category());
  return IoError(ec, ec.message());
}

IoError IoError::other(std::string text) { return IoError(other_error(), std::move(text)); }

std::string with_context(std::string_view context, const IoError& err) {
  std::string head = std::string(context) + ": ";
  std::string text = err.message();
  return text.starts_with(head) ? text : head + text;
}

IoError io_context(std::string_view context, const IoError& err) {
  return IoError(err.code(), with_context(context, err));
}

IoError io_context(std::string_view context, std::error_code err) { return io_context(context, from_error_code(err)); }

// ---- File ----

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() { return std::exchange(fd_, -1); }

IoResult<File> File::open(const fs::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_os_error());
  return File(fd);
}

IoResult<> File::write_all(std::string_view bytes) { return fsutil::write_all(fd_, bytes); }

IoResult<> write_all(int fd, std::string_view bytes) {
  if (const int err = fd_write::write_all(fd, bytes); err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

IoResult<std::string> File::read_to_end() const {
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
}

IoResult<> File::sync_all() {
  if (::fsync(fd_) != 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<> File::close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_os_error());
  return {};
}

// ---- writes ----

IoResult<> atomic_write_0600(const fs::path& path, std::string_view bytes) {
  return atomic_write_with_mode(path, bytes, kMode0600);
}

IoResult<> atomic_write_0644(const fs::path& path, std::string_view bytes) {
  return atomic_write_with_mode(path, bytes, kMode0644);
}

namespace {

// Creates the missing parent folder (private for private files), then writes
// `bytes` with `mode` into a fresh temporary file beside `path`, flushed.
[[nodiscard]] IoResult<TempFile> stage_beside(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    auto present = VQ_TRY(exists(parent, true));
    if (!present) {
      if (mode == kMode0600) {
        VQ_TRY(create_dir_all_mode_0700(parent));
      } else {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(from_error_code(ec));
      }
    }
  }
  // Same folder as the target, so a rename or link stays on one file system.
  auto temp = create_temp_in(folder_of(path), temp_names::stem_of(path.filename().string()));
  if (!temp) return std::unexpected(temp.error());
  auto staged = [&]() -> IoResult<> {
    if (::fchmod(temp->file.fd(), mode) != 0) return std::unexpected(last_os_error());
    if (auto w = temp->file.write_all(bytes); !w) return w;
    return temp->file.sync_all();
  }();
  temp->file = File();
  if (!staged) {
    ::unlink(temp->path.c_str());
    return std::unexpected(staged.error());
  }
  return temp;
}

[[nodiscard]] IoResult<> confirm_written(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (auto v = verify_contents(path, bytes); !v) return v;
  if (auto m = check_mode(path, mode); !m) return m;
  return sync_folder(folder_of(path));
}

// The file a write of `path` replaces: where `path` leads when it is a symbolic
// link of the writer's own (a user's settings linked from a dotfiles folder stay
// linked), else `path` itself. Another owner's link is replaced, not followed,
// so an elevated write never lands where a user's link points.
fs::path replaced_file(const fs::path& path) {
  fs::path at = path;
  // As many hops as the kernel follows before it gives up with ELOOP.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return at;
    std::error_code ec;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec || target.empty()) return at;
    at = target.is_absolute() ? target : folder_of(at) / target;
  }
  return path;
}

// Only a process that has ended leaves staged copies behind, so looking once
// per file and process finds them all, and a file written thousands of times
// (the Drive folder's state) lists its folder once.
bool first_write_in_process(const fs::path& file) {
  static std::mutex mutex;
  static std::unordered_set<std::string> written;
  const std::lock_guard lock(mutex);
  return written.insert(file.native()).second;
}

// Stages `bytes` beside the file and renames them over it; with `expected`,
// only while the file still holds that (false, the file left as it is, when
// it does not).
IoResult<bool> stage_and_replace(const fs::path& path, std::string_view bytes, mode_t mode,
                                 const std::optional<std::string>* expected) {
  const fs::path file = replaced_file(path);
  // What a writer killed before its rename staged would otherwise stay beside
  // the file for good; first, so a disk it filled has that room again.
  if (first_write_in_process(file)) remove_stale_temps(file);
  // Staged (and flushed) before any check, so only the comparison stands
  // between the check and the rename.
  auto temp = VQ_TRY(stage_beside(file, bytes, mode));
  if (expected) {
    auto now = read_optional_bytes(file);
    if (!now || *now != *expected) {
      ::unlink(temp.path.c_str());
      if (!now) return std::unexpected(now.error());
      return false;
    }
  }
  if (::rename(temp.path.c_str(), file.c_str()) != 0) {
    auto err = last_os_error();
    ::unlink(temp.path.c_str());
    return std::unexpected(err);
  }
  VQ_TRY(confirm_written(file, bytes, mode));
  return true;
}

}  // namespace

IoResult<> atomic_write_with_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto replaced = stage_and_replace(path, bytes, mode, nullptr);
  if (!replaced) return std::unexpected(replaced.error());
  return {};
}

IoResult<bool> replace_if_unchanged(const fs::path& path, const std::optional<std::string>& read,
                                    std::string_view bytes, mode_t mode) {
  return stage_and_replace(path, bytes, mode, &read);
}

IoResult<bool> create_new_with_mode(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto temp = VQ_TRY(stage_beside(path, bytes, mode));
  // link() never replaces: of two writers racing for the name, one wins.
  const int linked = ::link(temp.path.c_str(), path.c_str());
  const int err = errno;
  ::unlink(temp.path.c_str());
  if (linked != 0) {
    if (err == EEXIST) return false;
    return std::unexpected(IoError::from_errno(err));
  }
  VQ_TRY(confirm_written(path, bytes, mode));
  return true;
}

IoResult<> create_dir_all_mode_0700(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  if (::chmod(dir.c_str(), kMode0700) != 0) return std::unexpected(last_os_error());
  return check_mode(dir, kMode0700);
}

mode_t mode_or(const fs::path& path, mode_t otherwise) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return otherwise;
  return st.st_mode & 07777;
}

IoResult<> write_if_changed(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto current = read_optional_bytes(path);
  if (current && *current && **current == bytes && check_mode(path, mode)) return {};
  return atomic_write_with_mode(path, bytes, mode);
}

IoResult<> check_mode(const fs::path& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_os_error());
  if ((st.st_mode & 0777) != mode) {
    return std::unexpected(IoError::other(path.string() + ": permissions did not read back as " + octal(mode)));
  }
  return {};
}

IoResult<> verify_contents(const fs::path& path, std::string_view expected) {
  auto actual = VQ_TRY(read_all(path));
  if (actual != expected) {
    return std::unexpected(IoError::other(path.string() + ": contents did not match the requested write"));
  }
  return {};
}

IoResult<FileReceipt> FileReceipt::verify(const fs::path& path, std::string_view bytes) {
  VQ_TRY(verify_contents(path, bytes));
  return FileReceipt{path, hash::sha256_hex(bytes)};
}

std::string FileReceipt::debug() const {
  return "FileReceipt { path: " + quoted(path.string()) + ", sha256: " + quoted(sha256) + " }";
}

IoResult<> verify_directory_write(const fs::path& dir) {
  auto temp = VQ_TRY(create_temp_in(dir, "access-probe"));

  const std::string probe = uuid_v4();
  auto checked = [&]() -> IoResult<> {
    if (auto w = temp.file.write_all(probe); !w) return w;
    if (auto s = temp.file.sync_all(); !s) return s;
    return verify_contents(temp.path, probe);
  }();
  temp.file = File();
  // A failed unlink shows up in the presence check below.
  ::unlink(temp.path.c_str());
  if (!checked) return checked;

  auto present = VQ_TRY(exists(temp.path, false));
  if (present) {
    return std::unexpected(IoError::other(temp.path.string() + ": access probe removal did not land"));
  }
  return {};
}

fs::path temp_path_for(const fs::path& path) {
  fs::path target = path;
  // "dir/name/" names "dir/name", as a file path should.
  if (target.filename().empty() && target.has_relative_path()) target = target.parent_path();
  std::string name = target.filename().string();
  if (name == "." || name == "..") name.clear();

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) nanos = 0;
  std::string staged = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(nanos);

  fs::path parent = target.has_relative_path() ? target.parent_path() : fs::path();
  return parent.empty() ? fs::path(staged) : parent / staged;
}

IoResult<std::optional<std::string>> read_optional_bytes(const fs::path& path) {
  auto bytes = read_all(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

IoResult<std::optional<std::string>> read_optional(const fs::path& path) {
  auto text = read_optional_bytes(path);
  if (!text || !*text) return text;
  if (!veltranquist_identifiers::unicode::is_valid_utf8(**text)) {
    return std::unexpected(
        IoError(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"));
  }
  return text;
}

IoResult<File> open_append_0600(const fs::path& path) {
  auto file = File::open(path, O_WRONLY | O_APPEND | O_CREAT, kMode0600);
  if (!file) return std::unexpected(file.error());
  if (::fchmod(file->fd(), kMode0600) != 0) return std::unexpected(last_os_error());
  return file;
}

std::string expand_tilde(std::string_view text) {
  if (!text.starts_with("~/")) return std::string(text);
  auto home = basedirs::home_dir();
  if (!home) return std::string(text);
  // Invalid sequences become U+FFFD, one per maximal ill-formed part.
  return veltranquist_identifiers::unicode::utf8_lossy((*home / text.substr(2)).string(),
                                                       veltranquist_identifiers::unicode::Utf8Replace::MaximalPart);
}

}  // namespace veltranquist_bridge::fsutil
