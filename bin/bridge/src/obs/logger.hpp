#pragma once
// The log writer behind the facade: filters, formats and routes events. One
// instance becomes the process-wide default at start-up; tests build their own.
#include <veltranquist_bridge/obs/filter.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/obs/writer.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace veltranquist_bridge::obs::logger {

struct Config {
  std::string slug = "bridge";
  filter::EnvFilter filter;
  bool json = false;
  // Warnings and errors also go to standard error.
  bool mirror_warnings = true;
  std::shared_ptr<writer::LineSink> file;  // none: standard error only
  std::shared_ptr<writer::LineSink> err;   // standard error when empty
  writer::Clock clock;                     // system clock when empty
};

class Logger {
 public:
  explicit Logger(Config config);

  bool enabled(Level level, std::string_view target) const { return config_.filter.enabled(level, target); }
  void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const;
  // Waits until every line emitted so far is in the file.
  void flush() const { tee_.flush(); }
  bool has_file() const { return tee_.has_file(); }

 private:
  Config config_;
  writer::TeeWriter tee_;
};

// Makes `logger` the process-wide default for good; false when one is already set.
bool install(std::unique_ptr<Logger> logger);
// The process-wide default, or null before start-up installed one.
const Logger* installed();

}  // namespace veltranquist_bridge::obs::logger
