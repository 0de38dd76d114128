#pragma once
// The activity log: the short, user-facing history of what the program did. The
// newest entries stay in memory for the desktop, subscribers see every new entry,
// and each entry is appended as one JSON line to "activity.jsonl" in the log
// folder (rolled over to "activity.jsonl.1" at 10 MiB).
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::activity {

enum class LogLevel { Info, Warn, Error };
VQ_JSON_ENUM(LogLevel, P{LogLevel::Info, "info"}, P{LogLevel::Warn, "warn"}, P{LogLevel::Error, "error"})

// "info", "warn", "error"
std::string_view level_text(LogLevel level);

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now_unix();

struct LogEntry {
  std::uint64_t id = 0;       // 1, 2, ... within this process
  std::uint64_t ts_unix = 0;  // whole seconds since the Unix epoch
  LogLevel level = LogLevel::Info;
  std::string line;

  bool operator==(const LogEntry&) const = default;
};
VQ_JSON_RECORD(LogEntry, req("id", &LogEntry::id), req("ts_unix", &LogEntry::ts_unix), req("level", &LogEntry::level),
               req("line", &LogEntry::line))

// The compact JSON line of an entry (no line break) and its reading back.
std::string to_json_line(const LogEntry& entry);
[[nodiscard]] std::expected<LogEntry, std::string> from_json_line(std::string_view text);

inline constexpr std::size_t kRingCapacity = 1000;
inline constexpr std::uint64_t kRollOverBytes = 10 * 1024 * 1024;
inline constexpr std::string_view kFileName = "activity.jsonl";
inline constexpr std::string_view kRollOverFileName = "activity.jsonl.1";

// An I/O failure of the activity file.
struct ActivityError {
  std::error_code code;
  std::string text;
  std::string message() const { return text; }
};

// Whether a text's JSON string is the text itself between quotes: valid UTF-8
// (no overlong form, surrogate or value above U+10FFFF) without control
// characters, quotes or backslashes.
constexpr bool json_as_is(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++i;
      continue;
    }
    if (c < 0xC2 || c > 0xF4) return false;
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (s.size() - i < len) return false;
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < lo || b > hi) return false;
      lo = 0x80, hi = 0xBF;
    }
    i += len;
  }
  return true;
}

// An entry's text laid out from pieces, which knows whether the text needs
// escaping in the file: the log then copies it as it is, where a text it is
// only handed is scanned byte by byte. Literal pieces are checked when they
// are compiled, numbers need no check, other texts are checked as they come
// (conservatively: any byte outside printable ASCII sends the whole line
// through the escaping).
class LineText {
 public:
  // A literal whose JSON string is the literal itself between quotes.
  struct Literal {
    consteval Literal(const char* s) : text(s) {
      if (!json_as_is(text)) throw "a literal piece must need no escaping";
    }
    std::string_view text;
  };

  void clear() {
    size_ = 0;
    as_is_ = true;
  }
  LineText& literal(Literal piece) {
    put(piece.text);
    return *this;
  }
  LineText& number(std::uint64_t n) {
    room(20);
    char* const at = buf_.data() + size_;
    size_ += static_cast<std::size_t>(std::to_chars(at, at + 20, n).ptr - at);
    return *this;
  }
  LineText& text(std::string_view piece);

  std::string_view view() const { return {buf_.data(), size_}; }
  // Whether json_as_is holds for the whole text.
  bool as_is() const { return as_is_; }

 private:
  // The text is the first size_ bytes of buf_, which is kept at its full
  // size: a piece is copied in place, without the string's out-of-line append.
  void room(std::size_t n) {
    if (buf_.size() - size_ < n) grow(n);
  }
  void grow(std::size_t n);
  void put(std::string_view piece) {
    room(piece.size());
    std::char_traits<char>::copy(buf_.data() + size_, piece.data(), piece.size());
    size_ += piece.size();
  }

  std::string buf_;
  std::size_t size_ = 0;
  bool as_is_ = true;
};

// Runs its argument once the calling thread's work at hand is done.
using TurnScheduler = std::function<void(std::function<void()>)>;

// From now on, the file lines of entries appended on the calling thread are
// written together: the first one waiting asks `schedule` for the write (a
// serving context posts it behind its ready handlers, so it runs at the end of
// the turn or when the context goes idle), and a thread that serves many short
// requests pays one file write per turn, not one per line. Entries reach memory
// and the emit hooks at once either way, and an append from any other thread
// writes what waits first, so the file keeps the order of the ids. The first
// call on a thread counts; ActivityLog::flush writes what still waits.
void batch_file_writes_on_this_thread(TurnScheduler schedule);

// Copies share one log.
class ActivityLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using EmitHook = std::function<void(const LogEntry&)>;

  ActivityLog();
  explicit ActivityLog(Clock clock);

  void append(std::string_view text) { append_at(LogLevel::Info, text); }
  void append_warn(std::string_view text) { append_at(LogLevel::Warn, text); }
  void append_error(std::string_view text) { append_at(LogLevel::Error, text); }
  // Never fails towards the caller: an entry that could not be written to the
  // file stays in memory as an error entry that says so.
  void append_at(LogLevel level, std::string_view text);
  void append_at(LogLevel level, const LineText& text);

  // Called, on the appending thread, for every entry appended afterwards. A hook
  // may read snapshot_recent but must not append to this log.
  void add_emit_hook(EmitHook hook);

  // The newest `n` entries (all when fewer), oldest first.
  std::vector<LogEntry> snapshot_recent(std::size_t n) const;

  // Opens "activity.jsonl" in `log_dir` for appending; at most one writer per log.
  [[nodiscard]] std::expected<void, ActivityError> install_persistent_writer(
      const std::optional<std::filesystem::path>& log_dir);
  // The latest failure to persist an entry, if any.
  [[nodiscard]] std::expected<void, ActivityError> ensure_persistence() const;
  // Installs the writer when none is installed yet, then reports as ensure_persistence.
  [[nodiscard]] std::expected<void, ActivityError> prepare_persistence(
      const std::optional<std::filesystem::path>& log_dir);

  // Writes the entries still waiting for a batched write (see
  // batch_file_writes_on_this_thread); the log's end does so too.
  void flush();

  // The activity file, once a writer is installed.
  std::optional<std::filesystem::path> file_path() const;

 private:
  struct Inner;
  void append_entry(LogLevel level, std::string_view text, bool as_is);
  std::shared_ptr<Inner> inner_;
};

}  // namespace veltranquist_bridge::activity
