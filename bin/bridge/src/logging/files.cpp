#include <veltranquist_bridge/logging/files.hpp>

#include <veltranquist_bridge/fsutil/rotating_file.hpp>
#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_bridge/tasks.hpp>

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace veltranquist_bridge::obs::writer {
namespace {

bool write_all(int fd, std::string_view data) { return fsutil::write_all(fd, data).has_value(); }

// Reports a problem of the log writer itself. It must not go through the log:
// the writer's own thread would wait on its own queue.
void note_on_stderr(const std::string& text) { write_all(STDERR_FILENO, text + "\n"); }

bool is_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

// ---- DailyFile ----

std::string DailyFile::file_name(std::string_view prefix, std::string_view date, std::string_view suffix) {
  std::string n(prefix);
  n.append(".").append(date).append(".").append(suffix);
  return n;
}

namespace {

// The day's file by the UTC date; the oldest files beyond the count go when a
// day's file is opened.
class DailyRotation final : public fsutil::Rotation {
 public:
  explicit DailyRotation(DailyFile::Options options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  }

  std::filesystem::path current() override {
    return options_.dir / DailyFile::file_name(options_.prefix, format::utc_date(options_.clock()), options_.suffix);
  }

  void opened(const std::filesystem::path& path) override { prune(path.filename().string()); }

 private:
  bool is_log_file_name(std::string_view name) const {
    std::string head = options_.prefix + ".";
    std::string tail = "." + options_.suffix;
    if (name.size() != head.size() + 10 + tail.size()) return false;
    if (!name.starts_with(head) || !name.ends_with(tail)) return false;
    return is_date(name.substr(head.size(), 10));
  }

  void prune(const std::string& current) const {
    if (options_.max_files == 0) return;
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (is_log_file_name(name) && it->is_regular_file(ec)) names.push_back(std::move(name));
    }
    if (names.size() <= options_.max_files) return;
    // The date in the name orders the files; the file being written is never removed.
    std::sort(names.begin(), names.end());
    std::size_t excess = names.size() - options_.max_files;
    for (const auto& n : names) {
      if (excess == 0) break;
      if (n == current) continue;
      std::error_code rm;
      std::filesystem::remove(options_.dir / n, rm);
      if (rm) note_on_stderr("remove old log file " + (options_.dir / n).string() + ": " + rm.message());
      --excess;
    }
  }

  DailyFile::Options options_;
};

}  // namespace

DailyFile::DailyFile(std::unique_ptr<fsutil::RotatingFile> file) : file_(std::move(file)) {}

DailyFile::~DailyFile() = default;

std::expected<std::unique_ptr<DailyFile>, std::error_code> DailyFile::open(Options options) {
  auto file = fsutil::RotatingFile::open(std::make_unique<DailyRotation>(std::move(options)));
  if (!file) return std::unexpected(file.error().code());
  return std::unique_ptr<DailyFile>(new DailyFile(std::move(*file)));
}

bool DailyFile::write(std::string_view line) {
  std::lock_guard lk(mutex_);
  auto appended = file_->append(line);
  // On a failed move to the new day's file the previous one stays in use rather than losing lines.
  if (appended.rotation) {
    note_on_stderr("open log file " + appended.rotation->path.string() + ": " + appended.rotation->error.message());
  }
  if (appended.write) return true;
  const auto path = file_->path();
  if (write_failure_reported_for_ != path) {
    write_failure_reported_for_ = path;
    note_on_stderr("write log file " + path.string() + ": " + appended.write.error().message());
  }
  return false;
}

std::filesystem::path DailyFile::current_path() const { return file_->path(); }

// ---- NonBlockingWriter ----

namespace {
thread_local const NonBlockingWriter* tls_writer_of = nullptr;
}  // namespace

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> inner, std::size_t max_queued_lines)
    : inner_(std::move(inner)), capacity_(std::max<std::size_t>(1, max_queued_lines)) {}

// The thread starts with the first line: a command that logs nothing (such as
// `--version`) starts no thread at all.
void NonBlockingWriter::start_worker() {
  auto wake = [this]() -> std::expected<void, std::error_code> {
    {
      std::lock_guard lk(mutex_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    room_cv_.notify_all();
    return {};
  };
  auto started = tasks::OwnedThread::spawn("bridge-log", std::make_shared<std::atomic<bool>>(false), std::move(wake),
                                           [this](tasks::OwnedThread::StopFlag stop) {
                                             tls_writer_of = this;
                                             run(*stop);
                                           });
  if (started) {
    worker_ = std::make_unique<tasks::OwnedThread>(std::move(*started));
    return;
  }
  // Without a thread the lines are written by their callers, so none is lost.
  note_on_stderr("start the log writer thread: " + started.error().message());
}

// Stopping writes out everything queued first.
NonBlockingWriter::~NonBlockingWriter() { worker_.reset(); }

bool NonBlockingWriter::on_worker() const { return tls_writer_of == this; }

bool NonBlockingWriter::write(std::string_view line) {
  std::unique_lock lk(mutex_);
  if (!start_attempted_) {
    start_attempted_ = true;
    start_worker();  // its thread waits for this lock before it looks at the queue
  }
  if (!worker_) return inner_->write(line);
  // The worker itself never waits for room: nobody else would make it.
  if (!on_worker()) room_cv_.wait(lk, [&] { return queue_.size() < capacity_ || stopping_; });
  queue_.emplace_back(line);
  ++queued_total_;
  lk.unlock();
  work_cv_.notify_one();
  return true;
}

void NonBlockingWriter::flush() {
  if (on_worker()) return;
  std::unique_lock lk(mutex_);
  if (!worker_) {
    inner_->flush();
    return;
  }
  std::uint64_t target = queued_total_;
  done_cv_.wait(lk, [&] { return written_total_ >= target; });
}

void NonBlockingWriter::run(const std::atomic<bool>& stop) {
  std::vector<std::string> batch;
  std::unique_lock lk(mutex_);
  while (true) {
    work_cv_.wait(lk, [&] { return !queue_.empty() || stopping_ || stop.load(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    batch.clear();
    batch.swap(queue_);
    lk.unlock();
    room_cv_.notify_all();
    for (const auto& line : batch) inner_->write(line);
    inner_->flush();
    lk.lock();
    written_total_ += batch.size();
    done_cv_.notify_all();
  }
}

}  // namespace veltranquist_bridge::obs::writer
