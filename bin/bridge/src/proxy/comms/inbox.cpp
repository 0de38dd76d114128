/*
 * Keeps a file of waiting lines for each session and puts back what an interrupted drain left
 * behind. Session ids become file names by percent encoding, and appending and reading both take
 * an exclusive lock on the open file. A drain takes an inbox by renaming it to a name that holds
 * its process id. The sweep looks for such names whose process is gone, claims them by another
 * rename, and appends their content to the inbox before removing them.
 */
#include <veltranquist_bridge/proxy/comms/inbox.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::proxy::comms::inbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJsonl = ".jsonl.";
constexpr std::string_view kDraining = ".draining";

bool plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

InboxError io(std::string op, fs::path path, std::error_code ec) { return {Io{std::move(op), std::move(path), ec}}; }

// Reads errno, so it must run before another call can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

// The process id that follows ".jsonl." in a draining name; none when the
// digits are missing or out of range.
std::optional<pid_t> pid_of(std::string_view rest) {
  pid_t pid = 0;
  std::size_t digits = 0;
  for (char c : rest) {
    // Stops at the first other character, so "4242.sweep", left by a sweep that did not finish,
    // also gives 4242.
    if (c < '0' || c > '9') break;
    // Tests before multiplying, as signed overflow is undefined. With a 32-bit pid_t, 214748364
    // may be followed by 7, which gives the maximum 2147483647, but not by 8.
    if (pid > (std::numeric_limits<pid_t>::max() - (c - '0')) / 10) return std::nullopt;
    pid = pid * 10 + (c - '0');
    ++digits;
  }
  // Zero is refused because kill would take it as the caller's whole process group and not as one
  // process.
  if (digits == 0 || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string InboxError::message() const {
  struct Text {
    std::string operator()(const NoSession& e) const { return "announcement " + e.message_id + " names no session"; }
    std::string operator()(const UnusableSession& e) const {
      return "announcement " + e.message_id + " has an unusable session id";
    }
    std::string operator()(const NoConfigDir&) const { return "no config directory for the comms inbox"; }
    std::string operator()(const Serialise& e) const {
      return "serialise announcement " + e.message_id + ": " + e.error;
    }
    std::string operator()(const Io& e) const { return e.operation + " " + e.path.string() + ": " + e.error.message(); }
  };
  return std::visit(Text{}, v);
}

// Turns a session id into a name without separators or dots: "a.b/c" becomes "a%2Eb%2Fc". A
// percent sign is itself encoded, so two different ids never share a name. The lack of dots also
// lets the sweep find the end of the stem at the first ".jsonl.".
std::optional<std::string> file_stem(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  bool encoded = false;
  for (unsigned char c : session_id) encoded = encoded || !plain(c);
  if (!encoded) {
    out.assign(session_id);
  } else {
    for (unsigned char c : session_id) {
      if (plain(c))
        out.push_back(static_cast<char>(c));
      else
        out += {'%', kHex[c >> 4], kHex[c & 0xf]};
    }
  }
  // The limit applies to the encoded form, where each encoded byte takes three characters.
  if (out.size() > kMaxNameBytes) return std::nullopt;
  return out;
}

std::optional<fs::path> inbox_dir() {
  auto dir = basedirs::bridge_config_dir();
  if (!dir) return std::nullopt;
  return *dir / "inbox";
}

std::optional<fs::path> inbox_path_in(const fs::path& dir, std::string_view session_id) {
  auto stem = file_stem(session_id);
  if (!stem) return std::nullopt;
  return dir / (*stem + ".jsonl");
}

std::optional<fs::path> inbox_path(std::string_view session_id) {
  auto dir = inbox_dir();
  if (!dir) return std::nullopt;
  return inbox_path_in(*dir, session_id);
}

std::string draining_name(std::string_view stem, pid_t pid) {
  return std::string(stem) + ".jsonl." + std::to_string(pid) + std::string(kDraining);
}

InboxResult<> append_line(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(InboxError{NoConfigDir{}});
  std::error_code exists_ec;
  if (!fs::is_directory(parent, exists_ec)) {
    if (auto made = fsutil::create_dir_all_mode_0700(parent); !made)
      return std::unexpected(io("create", parent, made.error().code()));
  }
  // A drain may rename the file between the open and the write; under the
  // lock the file must still be the one at `path`, or the line would land in
  // a file the drain has already read.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // O_CREAT matters on a retry as well: once a drain has renamed the inbox away, the next
    // attempt starts a new file at the same path.
    auto file = fsutil::File::open(path, O_WRONLY | O_APPEND | O_CREAT, fsutil::kMode0600);
    if (!file) return std::unexpected(io("open", path, file.error().code()));
    if (::flock(file->fd(), LOCK_EX) != 0) return std::unexpected(io("open", path, last_error()));
    struct stat held {
    }, named{};
    if (::fstat(file->fd(), &held) != 0) return std::unexpected(io("open", path, last_error()));
    // Device and inode together identify a file. A failing stat, as when the inbox was renamed and
    // nothing has replaced it yet, also leads to another attempt.
    if (::stat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
    if (auto written = file->write_all(bytes); !written)
      return std::unexpected(io("append", path, written.error().code()));
    // Some file systems report a write error only at close, so the line counts as delivered after
    // this succeeds.
    if (auto closed = file->close(); !closed) return std::unexpected(io("append", path, closed.error().code()));
    return {};
  }
  // Losing the race 64 times ends in an error, so a caller is not held here forever.
  return std::unexpected(io("append", path, std::make_error_code(std::errc::resource_unavailable_try_again)));
}

fsutil::IoResult<std::optional<std::string>> read_taken(const fs::path& path) {
  auto file = fsutil::File::open(path, O_RDONLY);
  if (!file) {
    // A missing file gives an empty optional, which the sweep tells apart from a file that exists
    // but has no content.
    if (file.error().is_not_found()) return std::optional<std::string>();
    return std::unexpected(file.error());
  }
  // Waits for an append that opened the file before it was taken.
  if (::flock(file->fd(), LOCK_EX) != 0) return std::unexpected(fsutil::IoError::from_errno(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fsutil::IoError::from_errno(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

bool drain_is_running(pid_t pid) {
  // A file under this process's own id is treated as a leftover, from an earlier process with the
  // same id or an earlier sweep. A sweep must therefore not overlap a drain in the same process.
  if (pid == ::getpid()) return false;
  // Signal 0 delivers nothing and only checks that the process exists; EPERM means it does, but
  // belongs to another user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

InboxResult<std::size_t> sweep_draining_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::size_t{0};
    return std::unexpected(io("enumerate", dir, ec));
  }
  std::size_t moved = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io("enumerate", dir, ec));
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kDraining)) continue;
    // For "abc.jsonl.4242.draining" the head is "abc.jsonl.4242", the stem "abc" and the process
    // id 4242.
    const std::string_view head = std::string_view(name).substr(0, name.size() - kDraining.size());
    const auto at = head.find(kJsonl);
    if (at == std::string_view::npos) continue;
    const std::string stem(head.substr(0, at));
    const auto pid = pid_of(head.substr(at + kJsonl.size()));
    // A name without a readable process id has no owner to wait for and is swept too.
    if (pid && drain_is_running(*pid)) continue;

    // Claimed under a name of this process first, so that two drains that
    // sweep at once never both put the same file back.
    const fs::path claimed = dir / (stem + ".jsonl." + std::to_string(::getpid()) + ".sweep" + std::string(kDraining));
    // The claimed name holds this process's id, so other sweeps leave it alone while this process
    // runs and can pick it up if it dies. A file already under that name needs no rename.
    if (it->path() != claimed && ::rename(it->path().c_str(), claimed.c_str()) != 0) {
      if (errno == ENOENT) continue;  // another drain took it first
      return std::unexpected(io("claim", it->path(), last_error()));
    }
    auto content = read_taken(claimed);
    if (!content) return std::unexpected(io("read", claimed, content.error().code()));
    if (!*content) continue;
    // Appended before the claimed file is removed: a stop between the two steps can repeat lines
    // in the inbox but does not lose them.
    if (auto appended = append_line(dir / (stem + ".jsonl"), **content); !appended)
      return std::unexpected(appended.error());
    if (::unlink(claimed.c_str()) != 0 && errno != ENOENT) return std::unexpected(io("remove", claimed, last_error()));
    ++moved;
  }
  return moved;
}

InboxResult<std::size_t> sweep_draining() {
  auto dir = inbox_dir();
  if (!dir) return std::unexpected(InboxError{NoConfigDir{}});
  return sweep_draining_in(*dir);
}

}  // namespace veltranquist_bridge::proxy::comms::inbox
