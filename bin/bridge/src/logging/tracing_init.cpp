/*
 * Builds the process-wide logger from the settings and keeps the log folder, the file fault and
 * the file writer in one state object, which the accessors, flush and both crash paths read under
 * its mutex. A log file that cannot be set up is kept as a fault and start-up goes on, while a bad
 * filter or an already installed logger makes init fail. Crash reports go to the folder held in
 * that state, whether the panic hook or init put it there.
 */
#include <veltranquist_bridge/logging/tracing_init.hpp>

#include <veltranquist_bridge/basedirs.hpp>

#include <veltranquist_bridge/logging/crash_report.hpp>
#include <veltranquist_bridge/logging/files.hpp>
#include <veltranquist_bridge/obs/crash.hpp>
#include <veltranquist_bridge/obs/filter.hpp>
#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_bridge/obs/logger.hpp>
#include <veltranquist_bridge/obs/writer.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::obs::tracing_init {
namespace {

struct State {
  std::mutex mutex;
  std::optional<std::filesystem::path> log_dir;
  std::optional<LogFileError> fault;
  std::shared_ptr<writer::NonBlockingWriter> file_writer;
};

// Never destroyed: the crash reporter and late events may need it during exit.
State& state() {
  static State* s = new State;
  return *s;
}

std::terminate_handler g_previous_terminate = nullptr;

// The exchange lets only the first entry write a report. A second one, for instance when reporting
// itself ends in std::terminate, goes straight to the previous handler instead of recursing.
[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    writer::StderrSink err;
    // A terminate handler gets no source position, hence the fixed location. The exception pointer
    // is null when std::terminate was called without an exception in flight.
    crash::Incident incident{std::chrono::system_clock::now(), "<unknown>:0",
                             crash::payload_text(std::current_exception()), crash::capture_backtrace()};
    crash::report(log_dir(), incident, err);
    flush();
  }
  if (g_previous_terminate && g_previous_terminate != &on_terminate) g_previous_terminate();
  std::abort();
}

// Nothing is stored in the state until the logger is installed, so a failed init leaves a folder
// set by the panic hook in place and records no fault.
[[nodiscard]] std::expected<void, LoggingInitError> do_init(const Settings& settings) {
  State& st = state();
  std::shared_ptr<writer::NonBlockingWriter> file_writer;
  std::optional<LogFileError> fault;

  if (!settings.log_dir) {
    fault = LogFileError{LogFileError::Kind::NoLogDir, "", ""};
  } else {
    std::error_code ec;
    std::filesystem::create_directories(*settings.log_dir, ec);
    if (ec) {
      fault = LogFileError{LogFileError::Kind::CreateDir, settings.log_dir->string(), ec.message()};
    } else if (auto file = writer::DailyFile::open({.dir = *settings.log_dir}); !file) {
      fault = LogFileError{LogFileError::Kind::OpenWriter, settings.log_dir->string(), file.error().message()};
    } else {
      file_writer = std::make_shared<writer::NonBlockingWriter>(std::move(*file));
    }
  }

  auto filter = filter::EnvFilter::parse(settings.filter.value_or(std::string(filter::kDefaultFilter)));
  if (!filter) return std::unexpected(LoggingInitError{LoggingInitError::Kind::Filter, filter.error()});

  logger::Config config;
  config.slug = settings.slug;
  config.filter = std::move(*filter);
  config.json = settings.json;
  config.mirror_warnings = settings.mirror_warnings;
  // Null after a fault above. The logger and the state share the writer, which lets flush reach it
  // without going through the logger.
  config.file = file_writer;
  if (!logger::install(std::make_unique<logger::Logger>(std::move(config))))
    return std::unexpected(
        LoggingInitError{LoggingInitError::Kind::Install, "a process-wide log writer is already installed"});

  {
    std::lock_guard lk(st.mutex);
    st.log_dir = settings.log_dir;
    st.fault = std::move(fault);
    st.file_writer = std::move(file_writer);
  }
  // Lines still queued at exit are written out before the process ends.
  std::atexit([] { flush(); });
  return {};
}

}  // namespace

std::string LogFileError::message() const {
  switch (kind) {
    case Kind::NoLogDir: return "cannot resolve bridge log directory";
    case Kind::CreateDir: return "create log directory " + path + ": " + detail;
    case Kind::OpenWriter: return "open log directory " + path + ": " + detail;
    case Kind::WorkerInstalled: return "logging worker already installed";
    case Kind::WriterInstalled: return "logging writer already installed";
  }
  return detail;
}

std::string LoggingInitError::message() const {
  switch (kind) {
    case Kind::Filter: return std::string(filter::kFilterVariable) + ": " + detail;
    case Kind::Install: return "initialize tracing: " + detail;
  }
  return detail;
}

std::optional<std::filesystem::path> resolve_log_dir(const std::optional<std::filesystem::path>& home,
                                                     const std::optional<std::string>& xdg_state_home,
                                                     std::string_view data_dir_name) {
  if (xdg_state_home && xdg_state_home->starts_with('/')) return std::filesystem::path(*xdg_state_home) / data_dir_name;
  if (home) return *home / basedirs::kUnderHome.logs / data_dir_name;
  return std::nullopt;
}

bool json_format_requested(const std::optional<std::string>& log_format) {
  if (!log_format || log_format->size() != 4) return false;
  return veltranquist_identifiers::ascii::iequals(*log_format, "json");
}

// Callers that arrive during the first call wait for it and then get a copy of its result. If
// do_init throws, the once flag stays open and the next call runs it again.
std::expected<void, LoggingInitError> init(const Settings& settings) {
  static std::once_flag once;
  static std::optional<std::expected<void, LoggingInitError>> result;
  std::call_once(once, [&] { result = do_init(settings); });
  return *result;
}

std::optional<LogFileError> logging_fault() {
  std::lock_guard lk(state().mutex);
  return state().fault;
}

std::optional<std::filesystem::path> log_dir() {
  std::lock_guard lk(state().mutex);
  return state().log_dir;
}

std::optional<std::filesystem::path> log_file_path(std::chrono::system_clock::time_point now) {
  auto dir = log_dir();
  if (!dir) return std::nullopt;
  // The prefix and suffix must match the defaults in DailyFile::Options, because do_init sets only
  // the folder there. The path is computed, not looked up, so the file may not exist.
  return *dir / writer::DailyFile::file_name("bridge", format::utc_date(now), "log");
}

std::optional<std::filesystem::path> log_file_path() { return log_file_path(std::chrono::system_clock::now()); }

void flush() {
  std::shared_ptr<writer::NonBlockingWriter> w;
  {
    std::lock_guard lk(state().mutex);
    // The pointer is copied so that the wait for the disk happens without the state's mutex; the
    // other accessors stay usable meanwhile.
    w = state().file_writer;
  }
  if (w) w->flush();
}

void install_panic_hook(std::optional<std::filesystem::path> dir) {
  {
    std::lock_guard lk(state().mutex);
    // A folder already set by init wins over this one.
    if (!state().log_dir) state().log_dir = std::move(dir);
  }
  std::terminate_handler prev = std::set_terminate(&on_terminate);
  // On a repeated call the previous handler is on_terminate itself; storing it would lose the real
  // one.
  if (prev != &on_terminate) g_previous_terminate = prev;
}

void report_panic(std::string_view location, std::string_view payload) {
  writer::StderrSink err;
  crash::report(
      log_dir(),
      {std::chrono::system_clock::now(), std::string(location), std::string(payload), crash::capture_backtrace()}, err);
}

// The default argument is evaluated at the call, so the location names the calling line, not the
// place of the throw.
void report_panic(std::exception_ptr escaped, std::source_location where) {
  report_panic(std::string(where.file_name()) + ":" + std::to_string(where.line()), crash::payload_text(escaped));
}

}  // namespace veltranquist_bridge::obs::tracing_init
