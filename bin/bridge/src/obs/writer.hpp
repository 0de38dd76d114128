#pragma once
// Where formatted log lines go: standard error here, the daily log file behind
// a background writer in logging/files.hpp.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace veltranquist_bridge::obs::writer {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one whole line (with its line break); false when it did not land.
  virtual bool write(std::string_view line) = 0;
  virtual void flush() {}
};

// Standard error, one write call per line so concurrent lines do not interleave.
class StderrSink final : public LineSink {
 public:
  bool write(std::string_view line) override;
};

// Sends each line to the file, and to standard error when mirrored (warnings and
// errors) or when there is no file.
class TeeWriter {
 public:
  TeeWriter(std::shared_ptr<LineSink> file, std::shared_ptr<LineSink> err);
  // Standard error's failure is reported first, then the file's.
  bool write(std::string_view line, bool mirror) const;
  bool has_file() const { return file_ != nullptr; }
  void flush() const;

 private:
  std::shared_ptr<LineSink> file_;
  std::shared_ptr<LineSink> err_;
};

}  // namespace veltranquist_bridge::obs::writer
