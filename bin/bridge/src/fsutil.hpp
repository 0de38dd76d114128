#pragma once
// Whole-file writes, private folders and small file reads shared by every
// module that keeps state on disk. Nothing here holds state or takes locks:
// callers that need one writer per file serialise around these calls.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace veltranquist_bridge::fsutil {

// An I/O failure: the kind callers branch on (compare code() with std::errc,
// e.g. std::errc::no_such_file_or_directory) and the text shown to people.
class IoError {
 public:
  IoError(std::error_code code, std::string text) : code_(code), text_(std::move(text)) {}

  // The operating-system error `err` (an errno value), displayed as its usual text.
  static IoError from_errno(int err);
  // A failure with no operating-system cause (kind "other").
  static IoError other(std::string text);

  const std::error_code& code() const { return code_; }
  bool is(std::errc kind) const { return code_ == kind; }
  bool is_not_found() const { return is(std::errc::no_such_file_or_directory); }
  std::string message() const { return text_; }

 private:
  std::error_code code_;
  std::string text_;
};

// The error code of kind "other": failures we detect ourselves.
std::error_code other_error();

// "{context}: {err}"; `err` alone when its text begins so already (remove_verified's
// errors name their path, and callers name it again).
std::string with_context(std::string_view context, const IoError& err);
// Wraps `err` as with_context does, keeping its kind.
IoError io_context(std::string_view context, const IoError& err);
IoError io_context(std::string_view context, std::error_code err);

template <class T = void>
using IoResult = std::expected<T, IoError>;

// Permission bits used for state: private files, files others read, private folders.
inline constexpr mode_t kMode0600 = 0600;
inline constexpr mode_t kMode0644 = 0644;
inline constexpr mode_t kMode0700 = 0700;

// Replaces `path` with exactly `bytes`, or leaves the old file as it was.
// The new file gets mode 0600 (0644) regardless of the umask.
[[nodiscard]] IoResult<> atomic_write_0600(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] IoResult<> atomic_write_0644(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] IoResult<> atomic_write_with_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// The permission bits of the file at `path`, or `otherwise` when there is none:
// a rewrite of the user's own file keeps the access they gave it.
[[nodiscard]] mode_t mode_or(const std::filesystem::path& path, mode_t otherwise);
// atomic_write_with_mode unless `path` already holds exactly `bytes` with
// `mode`, so an unchanged sync leaves files (and their times) alone.
[[nodiscard]] IoResult<> write_if_changed(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// atomic_write_with_mode for the last step of a read-modify-write of a file that
// another program may edit at the same time: `path` is replaced only while it
// still holds `read` (nullopt: still absent), checked just before the rename.
// False, with `path` left as it is, when it changed since it was read.
[[nodiscard]] IoResult<bool> replace_if_unchanged(const std::filesystem::path& path,
                                                  const std::optional<std::string>& read, std::string_view bytes,
                                                  mode_t mode);
// Creates `path` with exactly `bytes` only when no file of that name exists:
// true when this call created it, false when another file was already there
// (left untouched). Written and verified like atomic_write_with_mode.
[[nodiscard]] IoResult<bool> create_new_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode);

// Creates `dir` and missing parents, then forces `dir` itself to 0700.
[[nodiscard]] IoResult<> create_dir_all_mode_0700(const std::filesystem::path& dir);

// The low nine permission bits of `path` must equal `mode`.
[[nodiscard]] IoResult<> check_mode(const std::filesystem::path& path, mode_t mode);

// Reads `path` back and compares it byte for byte with `expected`.
[[nodiscard]] IoResult<> verify_contents(const std::filesystem::path& path, std::string_view expected);

// Proof that a file holds exactly the bytes that were asked for.
struct FileReceipt {
  std::filesystem::path path;
  std::string sha256;  // lower-case hex of the bytes

  [[nodiscard]] static IoResult<FileReceipt> verify(const std::filesystem::path& path, std::string_view bytes);
  std::string debug() const;
  bool operator==(const FileReceipt&) const = default;
};

// Proves that `dir` accepts, returns and deletes a file.
[[nodiscard]] IoResult<> verify_directory_write(const std::filesystem::path& dir);

// A sibling name for staging a replacement of `path`: "{name}.tmp.{pid}.{nanos}".
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// The file as UTF-8 text; nullopt when it does not exist.
[[nodiscard]] IoResult<std::optional<std::string>> read_optional(const std::filesystem::path& path);
// The file's bytes, whatever they are; nullopt when it does not exist.
[[nodiscard]] IoResult<std::optional<std::string>> read_optional_bytes(const std::filesystem::path& path);

// Writes all of `bytes` to a descriptor the caller keeps (standard error, say).
[[nodiscard]] IoResult<> write_all(int fd, std::string_view bytes);

// The one owner of a file descriptor (files, folders, sockets): closed when dropped.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  // ::open with O_CLOEXEC added; `mode` applies to a file that O_CREAT creates.
  [[nodiscard]] static IoResult<File> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release();

  [[nodiscard]] IoResult<> write_all(std::string_view bytes);
  // The rest of the file's bytes, from where it stands.
  [[nodiscard]] IoResult<std::string> read_to_end() const;
  [[nodiscard]] IoResult<> sync_all();
  [[nodiscard]] IoResult<> close();

 private:
  int fd_ = -1;
};

// Opens `path` for appending, creating it with 0600 and narrowing wider bits.
[[nodiscard]] IoResult<File> open_append_0600(const std::filesystem::path& path);

// "~/rest" becomes home/rest when the home folder is known; anything else is unchanged.
std::string expand_tilde(std::string_view text);

}  // namespace veltranquist_bridge::fsutil
