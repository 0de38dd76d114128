#include <veltranquist_bridge/activity.hpp>

#include <veltranquist_bridge/fsutil/rotating_file.hpp>
#include <veltranquist_bridge/obs/format.hpp>

#include <atomic>
#include <mutex>

namespace veltranquist_bridge::activity {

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
// The only place that knows how an entry looks on disk.

std::string to_json_line(const LogEntry& entry) {
  // The file must stay readable JSON whatever bytes a caller put in the text.
  LogEntry safe = entry;
  safe.line = obs::format::utf8_lossy(entry.line);
  return veltranquist_json::to_string(safe);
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

}  // namespace

void batch_file_writes_on_this_thread(TurnScheduler schedule) {
  if (tls_batched_writes || !schedule) return;
  // Lives as long as the thread.
  thread_local TurnScheduler kept;
  kept = std::move(schedule);
  tls_batched_writes = &kept;
}

struct ActivityLog::Inner {
  Clock clock;

  mutable std::mutex state_mutex;
  std::vector<LogEntry> ring;  // circular once full; `head` is the oldest
  std::size_t head = 0;
  std::uint64_t next_id = 1;

  std::mutex hooks_mutex;
  std::vector<EmitHook> hooks;

  std::mutex install_mutex;
  std::unique_ptr<PersistentWriter> writer_storage;
  std::atomic<PersistentWriter*> writer{nullptr};

  mutable std::mutex error_mutex;
  std::optional<std::string> persist_error;

  // Entries whose file line is still to be written, oldest first, and whether
  // a batched write is asked for (both under state_mutex).
  std::vector<LogEntry> unwritten;
  bool write_scheduled = false;
  // Held from taking the unwritten entries until they are written, so that
  // the file keeps the order of the ids.
  std::mutex write_mutex;

  ~Inner() { (void)write_unwritten(); }

  // Writes the waiting entries in one write; a failure marks them in memory.
  std::optional<FailedWrite> write_unwritten() {
    std::lock_guard wl(write_mutex);
    std::vector<LogEntry> batch;
    {
      std::lock_guard lk(state_mutex);
      batch.swap(unwritten);
      write_scheduled = false;
    }
    PersistentWriter* w = writer.load(std::memory_order_acquire);
    if (batch.empty() || !w) return std::nullopt;
    std::string failure;
    try {
      std::string lines;
      for (const auto& e : batch) lines.append(to_json_line(e)).push_back('\n');
      if (auto r = w->write(lines); !r) failure = r.error().message();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty()) return std::nullopt;
    FailedWrite failed{batch.front().id, batch.back().id, "activity log " + w->path().string() + ": " + failure};
    {
      std::lock_guard lk(error_mutex);
      persist_error = failed.recorded;
    }
    std::lock_guard lk(state_mutex);
    for (auto& e : ring)
      if (failed.covers(e.id)) mark_not_persisted(e, failed.recorded);
    return failed;
  }

  std::uint64_t now_unix() const {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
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
  inner_->clock = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
  inner_->ring.reserve(kRingCapacity);
}

void ActivityLog::append_at(LogLevel level, std::string_view text) {
  Inner& in = *inner_;
  LogEntry entry;
  bool persist = false;
  bool schedule = false;
  {
    std::lock_guard lk(in.state_mutex);
    entry = LogEntry{in.next_id++, in.now_unix(), level, std::string(text)};
    if (in.ring.size() < kRingCapacity) {
      in.ring.push_back(entry);
    } else {
      in.ring[in.head] = entry;
      in.head = (in.head + 1) % kRingCapacity;
    }
    if (in.writer.load(std::memory_order_acquire)) {
      persist = true;
      in.unwritten.push_back(entry);
      if (tls_batched_writes && !in.write_scheduled) in.write_scheduled = schedule = true;
    }
  }

  if (persist && tls_batched_writes) {
    if (schedule)
      (*tls_batched_writes)([weak = std::weak_ptr<Inner>(inner_)] {
        if (auto log = weak.lock()) (void)log->write_unwritten();
      });
  } else if (persist) {
    if (auto failed = in.write_unwritten(); failed && failed->covers(entry.id)) mark_not_persisted(entry, failed->recorded);
  }

  std::lock_guard lk(in.hooks_mutex);
  for (auto& hook : in.hooks) hook(entry);
}

void ActivityLog::flush() { (void)inner_->write_unwritten(); }

void ActivityLog::add_emit_hook(EmitHook hook) {
  std::lock_guard lk(inner_->hooks_mutex);
  inner_->hooks.push_back(std::move(hook));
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
  if (!log_dir) return std::unexpected(ActivityError{std::make_error_code(std::errc::no_such_file_or_directory),
                                                     "activity log path unresolvable"});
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
