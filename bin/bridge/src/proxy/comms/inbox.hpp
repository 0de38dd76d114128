#pragma once
// The comms inbox: one append-only file per agent session in the folder
// "inbox" of the bridge's configuration folder, which the comms stream
// writes and the `comms-drain` hook command takes. A drain renames the file
// of its session to "{name}.jsonl.{pid}.draining" before reading it, so that
// lines appended meanwhile start a new inbox file; a draining file whose
// process is gone is put back by the next drain.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <sys/types.h>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::proxy::comms::inbox {

// Encoded names may be three times as long as the id; past this the id is unusable.
inline constexpr std::size_t kMaxNameBytes = 200;

struct NoSession {
  std::string message_id;
};
struct UnusableSession {
  std::string message_id;
};
struct NoConfigDir {};
struct Serialise {
  std::string message_id;
  std::string error;
};
struct Io {
  std::string operation;  // "create", "open", "append", "enumerate", "read", "remove" (and "claim")
  std::filesystem::path path;
  std::error_code error;
};

struct InboxError {
  std::variant<NoSession, UnusableSession, NoConfigDir, Serialise, Io> v;
  // "announcement {} names no session", "announcement {} has an unusable
  // session id", "no config directory for the comms inbox", "serialise
  // announcement {}: {}", "{op} {path}: {error}"
  std::string message() const;
};

template <class T = void>
using InboxResult = std::expected<T, InboxError>;

// The file name stem of a session: the id itself when it holds only ASCII
// letters, digits, "_" and "-"; otherwise every other byte as "%XX" (upper-case
// hex). Distinct ids never share a file, and plain ids keep the names they
// always had. None for the empty id or one whose name would be too long.
std::optional<std::string> file_stem(std::string_view session_id);

// "inbox" in the bridge's configuration folder; none when that is unknown.
std::optional<std::filesystem::path> inbox_dir();
std::optional<std::filesystem::path> inbox_path(std::string_view session_id);
std::optional<std::filesystem::path> inbox_path_in(const std::filesystem::path& dir, std::string_view session_id);

// "{stem}.jsonl.{pid}.draining"
std::string draining_name(std::string_view stem, pid_t pid);

// Appends one complete line with one write on a freshly opened file (the
// folder 0700 and the file 0600 when they are created), holding the file's
// lock so that a drain that took the file meanwhile waits for the line.
[[nodiscard]] InboxResult<> append_line(const std::filesystem::path& path, std::string_view bytes);

// The content of a file taken from the inbox (renamed by a drain), once no
// append that opened it before the rename is still writing; none when it is gone.
[[nodiscard]] fsutil::IoResult<std::optional<std::string>> read_taken(const std::filesystem::path& path);

// Whether the process that names a draining file may still be draining it.
// The caller's own process id never counts: it drains nothing yet.
bool drain_is_running(pid_t pid);

// Puts the content of every draining file whose process is gone back into its
// session's inbox file and removes it; how many were put back. Stops at the
// first error; files moved before it stay moved.
[[nodiscard]] InboxResult<std::size_t> sweep_draining();
[[nodiscard]] InboxResult<std::size_t> sweep_draining_in(const std::filesystem::path& dir);

}  // namespace veltranquist_bridge::proxy::comms::inbox
