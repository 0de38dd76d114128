#include <veltranquist_bridge/activity.hpp>

#include <veltranquist_bridge/append_pieces.hpp>
#include <veltranquist_bridge/byte_words.hpp>
#include <veltranquist_bridge/fsutil/rotating_file.hpp>
#include <veltranquist_bridge/obs/format.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

namespace veltranquist_bridge::activity {

using namespace std::string_view_literals;

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "error";
}

std::uint64_t now_unix() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

// ---- JSON form ----
// The only place that knows how an entry looks on disk. The line is laid out
// by hand, byte for byte as the record writer lays out the entry: it is on
// every proxied request's path.

namespace {

// A line's bytes besides its text, at most.
constexpr std::size_t kLineFrameBytes =
    std::string_view(R"({"id":,"ts_unix":,"level":"error","line":""})").size() + 2 * 20;

// The decimal digits of a number.
class Digits {
 public:
  explicit Digits(std::uint64_t v)
      : len_(static_cast<std::size_t>(std::to_chars(buf_, buf_ + sizeof buf_, v).ptr - buf_)) {}
  std::string_view view() const { return {buf_, len_}; }
  operator std::string_view() const { return view(); }

  // From the digits of v - 1 to those of v: the ids count up one by one.
  void advance_to(std::uint64_t v) {
    for (std::size_t i = len_; i-- > 0;) {
      if (buf_[i] != '9') {
        ++buf_[i];
        return;
      }
      buf_[i] = '0';
    }
    *this = Digits(v);  // all nines: one digit more
  }

 private:
  char buf_[20];
  std::size_t len_;
};

// {"id":1,"ts_unix":2,"level":"info","line":, then `rest`, in one append.
template <class... Rest>
void append_line(std::string& out, const Digits& id, const Digits& ts_unix, LogLevel level, const Rest&... rest) {
  append_pieces(out, R"({"id":)"sv, id, R"(,"ts_unix":)"sv, ts_unix, R"(,"level":")"sv, level_text(level),
                R"(","line":)"sv, rest...);
}

// The string's own assign goes through its general replace.
void assign_text(std::string& s, std::string_view text) {
  s.clear();
  s.append(text);
}

// The file must stay readable JSON whatever bytes a caller put in the text:
// invalid UTF-8 becomes U+FFFD.
void append_line_text(std::string& out, std::string_view text) { obs::format::append_json_string(out, text); }

}  // namespace

LineText& LineText::text(std::string_view piece) {
  namespace bw = byte_words;
  // Printable ASCII besides quotes and backslashes; anything else is left to the escaping.
  if (as_is_)
    as_is_ = bw::all_bytes(
        piece,
        [](std::uint64_t v) {
          return bw::any_below(v, 0x20) | bw::any_equal(v, '"') | bw::any_equal(v, '\\') | (v & bw::kHigh);
        },
        [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; });
  put(piece);
  return *this;
}

void LineText::grow(std::size_t n) { buf_.resize(std::max({2 * buf_.size(), size_ + n, std::size_t{128}})); }

std::string to_json_line(const LogEntry& entry) {
  std::string out;
  out.reserve(kLineFrameBytes + entry.line.size() + entry.line.size() / 8);
  append_line(out, Digits(entry.id), Digits(entry.ts_unix), entry.level);
  append_line_text(out, entry.line);
  out.push_back('}');
  return out;
}

std::expected<LogEntry, std::string> from_json_line(std::string_view text) {
  auto e = veltranquist_json::from_str<LogEntry>(text);
  if (!e) return std::unexpected(e.error().message());
  return std::move(*e);
}

// ---- the activity file ----

namespace {

ActivityError io_error(std::error_code ec) { return ActivityError{ec, ec.message()}; }

// "activity.jsonl", rolled over to "activity.jsonl.1" once it grows past the
// limit: a line whose text, without its break, reaches the limit rolls it.
class PersistentWriter {
 public:
  explicit PersistentWriter(std::unique_ptr<fsutil::RotatingFile> file) : file_(std::move(file)) {}

  std::filesystem::path path() const { return file_->path(); }

  // Whole lines, each with its break. A roll-over that failed is an error
  // too, although the lines landed.
  [[nodiscard]] std::expected<void, fsutil::IoError> write(std::string_view lines) {
    auto appended = file_->append(lines);
    if (!appended.write) return std::unexpected(appended.write.error());
    if (appended.rotation) return std::unexpected(appended.rotation->error);
    return {};
  }

 private:
  std::unique_ptr<fsutil::RotatingFile> file_;
};

thread_local TurnScheduler* tls_batched_writes = nullptr;

// The entries of one file write, by id: the ids of a write follow each other.
struct FailedWrite {
  std::uint64_t first = 0, last = 0;
  std::string recorded;
  bool covers(std::uint64_t id) const { return first <= id && id <= last; }
};

void mark_not_persisted(LogEntry& e, const std::string& recorded) {
  e.line = e.line + "; event was not persisted: " + recorded;
  e.level = LogLevel::Error;
}

// A mutex for short sections that many threads enter: a waiter first watches
// it for a moment, as the holder is about to leave, before it sleeps on it.
class BriefMutex {
 public:
  void lock() {
    for (int i = 0; i < kWatches; ++i) {
      if (!held_.load(std::memory_order_relaxed) && m_.try_lock()) {
        held_.store(true, std::memory_order_relaxed);
        return;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    m_.lock();
    held_.store(true, std::memory_order_relaxed);
  }
  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    m_.unlock();
  }

 private:
  static constexpr int kWatches = 64;
  std::mutex m_;
  std::atomic<bool> held_{false};  // a hint only; the mutex orders the data
};

// A buffer that grew past this for a huge line is not kept for the next one.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

void release_if_huge(std::string& buffer) {
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

}  // namespace

void batch_file_writes_on_this_thread(TurnScheduler schedule) {
  if (tls_batched_writes || !schedule) return;
  // Lives as long as the thread.
  thread_local TurnScheduler kept;
  kept = std::move(schedule);
  tls_batched_writes = &kept;
}

struct ActivityLog::Inner {
  Clock clock;  // empty: the system clock

  mutable BriefMutex state_mutex;
  std::vector<LogEntry> ring;  // circular once full; `head` is the oldest
  std::size_t head = 0;
  std::uint64_t next_id = 1;
  Digits next_id_digits{1};
  // The stamp of the latest file line and its digits, which change once a
  // second: the lines are laid out under the lock.
  std::uint64_t latest_ts = 0;
  Digits latest_ts_digits{0};

  std::mutex hooks_mutex;
  std::vector<EmitHook> hooks;
  // Set once the first hook is in, so that appends skip hooks_mutex until then.
  std::atomic<bool> hooked{false};

  std::mutex install_mutex;
  std::unique_ptr<PersistentWriter> writer_storage;
  std::atomic<PersistentWriter*> writer{nullptr};

  mutable std::mutex error_mutex;
  std::optional<std::string> persist_error;

  // The file lines still to be written, each with its break, of the entries
  // `unwritten_first` to `unwritten_last`; and whether a batched write is asked
  // for (all under state_mutex).
  std::string unwritten;
  std::uint64_t unwritten_first = 0, unwritten_last = 0;
  bool write_scheduled = false;
  // Held from taking the unwritten lines until they are written, so that the
  // file keeps the order of the ids.
  std::mutex write_mutex;
  // The lines being written (under write_mutex); swapped with `unwritten` so
  // that both keep their capacity from batch to batch.
  std::string writing;

  ~Inner() { (void)write_unwritten(); }

  // Writes the waiting lines in one write; a failure marks their entries in memory.
  std::optional<FailedWrite> write_unwritten() {
    std::lock_guard wl(write_mutex);
    FailedWrite batch;
    {
      std::lock_guard lk(state_mutex);
      writing.swap(unwritten);
      batch.first = unwritten_first;
      batch.last = unwritten_last;
      write_scheduled = false;
    }
    PersistentWriter* w = writer.load(std::memory_order_acquire);
    if (writing.empty() || !w) return std::nullopt;
    std::string failure;
    try {
      if (auto r = w->write(writing); !r) failure = r.error().message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    writing.clear();
    release_if_huge(writing);
    if (failure.empty()) return std::nullopt;
    batch.recorded = "activity log " + w->path().string() + ": " + failure;
    {
      std::lock_guard lk(error_mutex);
      persist_error = batch.recorded;
    }
    std::lock_guard lk(state_mutex);
    for (auto& e : ring)
      if (batch.covers(e.id)) mark_not_persisted(e, batch.recorded);
    return batch;
  }

  std::uint64_t now_unix() const {
    auto t = clock ? clock() : std::chrono::system_clock::now();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
  }

  // Oldest first.
  template <class F>
  void for_each_from(std::size_t skip, F&& f) const {
    for (std::size_t i = skip; i < ring.size(); ++i) f(ring[(head + i) % ring.size()]);
  }
};

ActivityLog::ActivityLog() : ActivityLog(Clock{}) {}

ActivityLog::ActivityLog(Clock clock) : inner_(std::make_shared<Inner>()) {
  inner_->clock = std::move(clock);
  inner_->ring.reserve(kRingCapacity);
}

void ActivityLog::append_at(LogLevel level, std::string_view text) { append_entry(level, text, false); }

void ActivityLog::append_at(LogLevel level, const LineText& text) { append_entry(level, text.view(), text.as_is()); }

void ActivityLog::append_entry(LogLevel level, std::string_view text, bool as_is) {
  Inner& in = *inner_;
  // The text's JSON form is made before the lock is taken, in a buffer of the
  // thread's that keeps its capacity; under the lock it is only copied. A text
  // that needs no escaping is its own JSON form between quotes.
  thread_local std::string text_json;
  bool text_json_made = false;
  auto make_text_json = [&] {
    if (as_is) return;
    text_json.clear();
    append_line_text(text_json, text);
    text_json_made = true;
  };
  if (in.writer.load(std::memory_order_acquire)) make_text_json();
  // A writer installed meanwhile is seen under the lock below.
  const bool hooked = in.hooked.load(std::memory_order_acquire);
  LogEntry hooked_entry;
  if (hooked) hooked_entry.line.assign(text);

  bool persist = false;
  bool schedule = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(in.state_mutex);
    id = in.next_id++;
    const Digits id_digits = in.next_id_digits;
    in.next_id_digits.advance_to(in.next_id);
    const std::uint64_t ts = in.now_unix();
    if (in.ring.size() < kRingCapacity) {
      in.ring.push_back(LogEntry{id, ts, level, std::string(text)});
    } else {
      // The oldest slot's text keeps its capacity for the new one.
      LogEntry& slot = in.ring[in.head];
      slot.id = id;
      slot.ts_unix = ts;
      slot.level = level;
      assign_text(slot.line, text);
      in.head = (in.head + 1) % kRingCapacity;
    }
    if (in.writer.load(std::memory_order_acquire)) {
      persist = true;
      if (!text_json_made) make_text_json();
      if (in.unwritten.empty()) in.unwritten_first = id;
      in.unwritten_last = id;
      if (ts != in.latest_ts) {
        in.latest_ts = ts;
        in.latest_ts_digits = Digits(ts);
      }
      if (as_is)
        append_line(in.unwritten, id_digits, in.latest_ts_digits, level, "\""sv, text, "\"}\n"sv);
      else
        append_line(in.unwritten, id_digits, in.latest_ts_digits, level, std::string_view(text_json), "}\n"sv);
      if (tls_batched_writes && !in.write_scheduled) in.write_scheduled = schedule = true;
    }
    if (hooked) {
      hooked_entry.id = id;
      hooked_entry.ts_unix = ts;
      hooked_entry.level = level;
    }
  }
  if (text_json_made) release_if_huge(text_json);

  if (persist && tls_batched_writes) {
    if (schedule)
      (*tls_batched_writes)([weak = std::weak_ptr<Inner>(inner_)] {
        if (auto log = weak.lock()) (void)log->write_unwritten();
      });
  } else if (persist) {
    if (auto failed = in.write_unwritten(); failed && failed->covers(id) && hooked)
      mark_not_persisted(hooked_entry, failed->recorded);
  }

  if (!hooked) return;
  std::lock_guard lk(in.hooks_mutex);
  for (auto& hook : in.hooks) hook(hooked_entry);
}

void ActivityLog::flush() { (void)inner_->write_unwritten(); }

void ActivityLog::add_emit_hook(EmitHook hook) {
  std::lock_guard lk(inner_->hooks_mutex);
  inner_->hooks.push_back(std::move(hook));
  inner_->hooked.store(true, std::memory_order_release);
}

std::vector<LogEntry> ActivityLog::snapshot_recent(std::size_t n) const {
  const Inner& in = *inner_;
  std::lock_guard lk(in.state_mutex);
  std::size_t skip = in.ring.size() > n ? in.ring.size() - n : 0;
  std::vector<LogEntry> out;
  out.reserve(in.ring.size() - skip);
  in.for_each_from(skip, [&](const LogEntry& e) { out.push_back(e); });
  return out;
}

std::expected<void, ActivityError> ActivityLog::install_persistent_writer(
    const std::optional<std::filesystem::path>& log_dir) {
  if (!log_dir)
    return std::unexpected(
        ActivityError{std::make_error_code(std::errc::no_such_file_or_directory), "activity log path unresolvable"});
  auto path = *log_dir / kFileName;
  auto rollover = *log_dir / kRollOverFileName;

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(io_error(ec));
  auto file = fsutil::RotatingFile::open(std::make_unique<fsutil::SizeRotation>(path, rollover, kRollOverBytes));
  if (!file) return std::unexpected(io_error(file.error().code()));
  auto writer = std::make_unique<PersistentWriter>(std::move(*file));

  std::lock_guard lk(inner_->install_mutex);
  if (inner_->writer_storage) {
    return std::unexpected(ActivityError{std::make_error_code(std::errc::file_exists),
                                         "activity writer already installed for " + path.string()});
  }
  inner_->writer_storage = std::move(writer);
  inner_->writer.store(inner_->writer_storage.get(), std::memory_order_release);
  return {};
}

std::expected<void, ActivityError> ActivityLog::ensure_persistence() const {
  std::lock_guard lk(inner_->error_mutex);
  if (!inner_->persist_error) return {};
  return std::unexpected(ActivityError{std::make_error_code(std::errc::io_error), *inner_->persist_error});
}

std::expected<void, ActivityError> ActivityLog::prepare_persistence(
    const std::optional<std::filesystem::path>& log_dir) {
  if (!inner_->writer.load(std::memory_order_acquire)) {
    auto r = install_persistent_writer(log_dir);
    // Another thread may have installed one meanwhile; that one serves.
    if (!r && !inner_->writer.load(std::memory_order_acquire)) return r;
  }
  return ensure_persistence();
}

std::optional<std::filesystem::path> ActivityLog::file_path() const {
  if (PersistentWriter* w = inner_->writer.load(std::memory_order_acquire)) return w->path();
  return std::nullopt;
}

}  // namespace veltranquist_bridge::activity
