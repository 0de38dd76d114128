#pragma once
// Sets logging up once per process: the daily log file behind its background
// writer, the event filter, the line format, and the crash reporter.
#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace veltranquist_bridge::obs::tracing_init {

// What start-up knows when it sets logging up (from the brand and the environment).
struct Settings {
  std::string slug = "bridge";
  std::optional<std::filesystem::path> log_dir;  // see resolve_log_dir
  std::optional<std::string> filter;             // the filter variable's value; none when unset
  bool json = false;                             // see json_format_requested
  bool mirror_warnings = true;                   // warnings and errors also to standard error
};

// Why there is no log file; events then go to standard error only.
struct LogFileError {
  enum class Kind { NoLogDir, CreateDir, OpenWriter, WorkerInstalled, WriterInstalled };
  Kind kind;
  std::string path;
  std::string detail;
  std::string message() const;
};

// Logging cannot start at all.
struct LoggingInitError {
  enum class Kind { Filter, Install };
  Kind kind;
  std::string detail;
  std::string message() const;
};

// The state-home override joined with `data_dir_name` when XDG_STATE_HOME is an
// absolute path; otherwise home / basedirs::kUnderHome.logs / `data_dir_name`; none without either.
std::optional<std::filesystem::path> resolve_log_dir(const std::optional<std::filesystem::path>& home,
                                                     const std::optional<std::string>& xdg_state_home,
                                                     std::string_view data_dir_name);

// Whether the brand's LOG_FORMAT variable asks for JSON lines (ASCII case ignored).
bool json_format_requested(const std::optional<std::string>& log_format);

// Later calls return the first call's result and change nothing.
[[nodiscard]] std::expected<void, LoggingInitError> init(const Settings& settings);

// After a successful init: why there is no log file, if that is so.
std::optional<LogFileError> logging_fault();

std::optional<std::filesystem::path> log_dir();
// "bridge.YYYY-MM-DD.log" for today's UTC date in the log folder.
std::optional<std::filesystem::path> log_file_path();
std::optional<std::filesystem::path> log_file_path(std::chrono::system_clock::time_point now);

// Waits until every event emitted so far is in the log file.
void flush();

// Makes an uncaught exception (std::terminate) write a crash report before the
// process ends. `log_dir` is where reports go until init names the folder.
void install_panic_hook(std::optional<std::filesystem::path> log_dir = std::nullopt);

// For code that catches what escaped a task or an owned thread: writes the crash
// report and logs "bridge panicked"; the caller decides what happens next.
void report_panic(std::string_view location, std::string_view payload);
void report_panic(std::exception_ptr escaped, std::source_location where = std::source_location::current());

}  // namespace veltranquist_bridge::obs::tracing_init
