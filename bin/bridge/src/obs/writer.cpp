#include <veltranquist_bridge/obs/writer.hpp>

#include <veltranquist_bridge/obs/format.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veltranquist_bridge::obs::writer {
namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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

bool StderrSink::write(std::string_view line) { return write_all(STDERR_FILENO, line); }

// ---- DailyFile ----

std::string DailyFile::file_name(std::string_view prefix, std::string_view date, std::string_view suffix) {
  std::string n(prefix);
  n.append(".").append(date).append(".").append(suffix);
  return n;
}

DailyFile::DailyFile(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<DailyFile>, std::error_code> DailyFile::open(Options options) {
  std::unique_ptr<DailyFile> f(new DailyFile(std::move(options)));
  std::lock_guard lk(f->mutex_);
  if (auto ec = f->open_day(format::utc_date(f->options_.clock()))) return std::unexpected(ec);
  return f;
}

std::error_code DailyFile::open_day(const std::string& date) {
  auto path = options_.dir / file_name(options_.prefix, date, options_.suffix);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  date_ = date;
  write_failure_reported_ = false;
  prune();
  return {};
}

bool DailyFile::is_log_file_name(std::string_view name) const {
  std::string head = options_.prefix + ".";
  std::string tail = "." + options_.suffix;
  if (name.size() != head.size() + 10 + tail.size()) return false;
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;
  return is_date(name.substr(head.size(), 10));
}

void DailyFile::prune() const {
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
  std::string current = file_name(options_.prefix, date_, options_.suffix);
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

bool DailyFile::write(std::string_view line) {
  std::lock_guard lk(mutex_);
  std::string today = format::utc_date(options_.clock());
  if (today != date_) {
    // On failure the previous day's file stays in use rather than losing lines.
    if (auto ec = open_day(today)) {
      note_on_stderr("open log file " +
                     (options_.dir / file_name(options_.prefix, today, options_.suffix)).string() + ": " +
                     ec.message());
    }
  }
  if (fd_ < 0) return false;
  if (write_all(fd_, line)) return true;
  if (!write_failure_reported_) {
    write_failure_reported_ = true;
    note_on_stderr("write log file " + current_path().string() + ": " + std::strerror(errno));
  }
  return false;
}

std::filesystem::path DailyFile::current_path() const {
  return options_.dir / file_name(options_.prefix, date_, options_.suffix);
}

// ---- NonBlockingWriter ----

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> inner, std::size_t max_queued_lines)
    : inner_(std::move(inner)), capacity_(std::max<std::size_t>(1, max_queued_lines)) {
  worker_ = std::thread([this] { run(); });
}

NonBlockingWriter::~NonBlockingWriter() {
  {
    std::lock_guard lk(mutex_);
    stop_ = true;
  }
  work_cv_.notify_all();
  room_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool NonBlockingWriter::write(std::string_view line) {
  std::unique_lock lk(mutex_);
  // The worker itself never waits for room: nobody else would make it.
  if (std::this_thread::get_id() != worker_.get_id())
    room_cv_.wait(lk, [&] { return queue_.size() < capacity_ || stop_; });
  queue_.emplace_back(line);
  ++queued_total_;
  lk.unlock();
  work_cv_.notify_one();
  return true;
}

void NonBlockingWriter::flush() {
  if (std::this_thread::get_id() == worker_.get_id()) return;
  std::unique_lock lk(mutex_);
  std::uint64_t target = queued_total_;
  done_cv_.wait(lk, [&] { return written_total_ >= target; });
}

void NonBlockingWriter::run() {
  std::vector<std::string> batch;
  std::unique_lock lk(mutex_);
  while (true) {
    work_cv_.wait(lk, [&] { return !queue_.empty() || stop_; });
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

// ---- TeeWriter ----

TeeWriter::TeeWriter(std::shared_ptr<LineSink> file, std::shared_ptr<LineSink> err)
    : file_(std::move(file)), err_(std::move(err)) {}

bool TeeWriter::write(std::string_view line, bool mirror) const {
  if (file_ && !mirror) return file_->write(line);
  bool err_ok = err_ ? err_->write(line) : true;
  bool file_ok = file_ ? file_->write(line) : true;
  return err_ok && file_ok;
}

void TeeWriter::flush() const {
  if (file_) file_->flush();
}

}  // namespace veltranquist_bridge::obs::writer
