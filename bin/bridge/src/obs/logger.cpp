/*
 * Filters, formats and writes events, and holds the one process-wide logger. install publishes it
 * through an atomic pointer, which installed reads without a lock.
 */
#include <veltranquist_bridge/obs/logger.hpp>

#include <veltranquist_bridge/obs/format.hpp>

#include <atomic>

namespace veltranquist_bridge::obs::logger {
namespace {

std::atomic<const Logger*> g_logger{nullptr};

std::shared_ptr<writer::LineSink> or_stderr(std::shared_ptr<writer::LineSink> s) {
  return s ? std::move(s) : std::make_shared<writer::StderrSink>();
}

}  // namespace

// tee_ is built from config_, not from the moved-from parameter; this works because config_ is
// declared before tee_.
Logger::Logger(Config config) : config_(std::move(config)), tee_(config_.file, or_stderr(config_.err)) {
  if (!config_.clock) config_.clock = [] { return std::chrono::system_clock::now(); };
}

void Logger::emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const {
  // Filtering comes first, so a refused event costs no clock call and no formatting.
  if (!enabled(level, target)) return;
  auto now = config_.clock();
  std::string line = config_.json ? format::json_line(now, level, target, message, fields)
                                  : format::text_line(now, config_.slug, level, message, fields);
  tee_.write(line, config_.mirror_warnings && level >= Level::Warn);
}

bool install(std::unique_ptr<Logger> logger) {
  const Logger* expected = nullptr;
  // Succeeds only while the pointer is null; a later logger is destroyed with its unique_ptr on
  // return.
  if (!g_logger.compare_exchange_strong(expected, logger.get())) return false;
  // Lives until the process ends: events may be emitted during static destruction.
  (void)logger.release();
  return true;
}

const Logger* installed() { return g_logger.load(std::memory_order_acquire); }

}  // namespace veltranquist_bridge::obs::logger
