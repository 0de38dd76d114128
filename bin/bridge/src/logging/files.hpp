#pragma once
// The log's files: the daily log file and the background writer in front of
// it. They sit above fsutil and tasks, which log through obs themselves.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <veltranquist_bridge/obs/writer.hpp>

namespace veltranquist_bridge::fsutil {
class RotatingFile;
}
namespace veltranquist_bridge::tasks {
class OwnedThread;
}

namespace veltranquist_bridge::obs::writer {

// One file per UTC day, "{prefix}.{YYYY-MM-DD}.{suffix}", appended to. Opening a
// day's file deletes the oldest such files beyond `max_files`.
class DailyFile final : public LineSink {
 public:
  struct Options {
    std::filesystem::path dir;
    std::string prefix = "bridge";
    std::string suffix = "log";
    std::size_t max_files = 7;
    Clock clock;  // system clock when empty
  };

  [[nodiscard]] static std::expected<std::unique_ptr<DailyFile>, std::error_code> open(Options options);
  ~DailyFile() override;

  bool write(std::string_view line) override;
  std::filesystem::path current_path() const;

  static std::string file_name(std::string_view prefix, std::string_view date, std::string_view suffix);

 private:
  explicit DailyFile(std::unique_ptr<fsutil::RotatingFile> file);

  std::unique_ptr<fsutil::RotatingFile> file_;
  std::mutex mutex_;
  // A failing file is reported once, not once per line.
  std::optional<std::filesystem::path> write_failure_reported_for_;
};

// Hands lines to a worker thread ("bridge-log", an owned thread, started with
// the first line) that owns the inner sink, so callers never wait for the disk. No line is dropped:
// when `max_queued_lines` are waiting the caller waits for room. Destruction
// writes out everything queued first.
class NonBlockingWriter final : public LineSink {
 public:
  explicit NonBlockingWriter(std::unique_ptr<LineSink> inner, std::size_t max_queued_lines = 128 * 1024);
  ~NonBlockingWriter() override;
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  bool write(std::string_view line) override;
  // Returns once every line queued before the call has been written and flushed.
  void flush() override;

 private:
  void start_worker();
  void run(const std::atomic<bool>& stop);
  bool on_worker() const;

  std::unique_ptr<LineSink> inner_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  std::condition_variable done_cv_;
  std::vector<std::string> queue_;
  std::uint64_t queued_total_ = 0;
  std::uint64_t written_total_ = 0;
  bool stopping_ = false;
  bool start_attempted_ = false;
  std::unique_ptr<tasks::OwnedThread> worker_;  // none until the first line, or when it could not start
};

}  // namespace veltranquist_bridge::obs::writer
