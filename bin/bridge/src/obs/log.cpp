/*
 * Takes events from the rest of the program and passes them on. emit shows an event to the
 * attached observers first, then hands it to the installed logger, or to standard error while
 * there is none. The observer list is guarded by a mutex, and g_observer_count mirrors its length
 * so that emitting without observers takes no lock.
 */
#include <veltranquist_bridge/obs/log.hpp>

#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_bridge/obs/logger.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

namespace veltranquist_bridge::obs {
namespace {

std::atomic<int> g_observer_count{0};

// A function-local static is built on first use, so events emitted during static initialisation
// find it ready.
std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
std::vector<EventObserver*>& observers() {
  static std::vector<EventObserver*> v;
  return v;
}

template <class T>
std::string to_text(T v) {
  // 64 bytes are enough for any 64-bit integer and for the shortest form of any double.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Before start-up installs the writer, warnings and errors still reach standard error.
void emit_fallback(Level level, std::string_view message, std::span<const Field> fields) {
  if (level < Level::Warn) return;
  static writer::StderrSink err;
  err.write(format::text_line(std::chrono::system_clock::now(), "bridge", level, message, fields));
}

}  // namespace

Field Field::number(std::string key, std::int64_t v) { return {std::move(key), to_text(v), FieldKind::Number}; }
Field Field::number(std::string key, std::uint64_t v) { return {std::move(key), to_text(v), FieldKind::Number}; }
Field Field::number(std::string key, double v) {
  // JSON has no literal for NaN or infinity, so these become text and are quoted in JSON lines.
  if (!std::isfinite(v)) return {std::move(key), std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf"), FieldKind::Text};
  return {std::move(key), to_text(v), FieldKind::Number};
}
Field Field::boolean(std::string key, bool v) { return {std::move(key), v ? "true" : "false", FieldKind::Bool}; }
Field Field::hex(std::string key, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char would index before the start of kHex. 0xaf gives
  // "af".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return {std::move(key), std::move(out), FieldKind::Text};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

// An attached observer makes this true for every event, so callers that ask before building an
// event still build it.
bool enabled(Level level, std::string_view target) {
  if (g_observer_count.load(std::memory_order_relaxed) > 0) return true;
  if (const auto* l = logger::installed()) return l->enabled(level, target);
  return level >= Level::Warn;
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (g_observer_count.load(std::memory_order_relaxed) > 0) {
    // The lock is held while the observers run, so observe must not emit, attach or detach: the
    // mutex is not recursive.
    std::lock_guard lk(observer_mutex());
    for (auto* o : observers()) o->observe(level, target, message, fields);
  }
  if (const auto* l = logger::installed()) {
    l->emit(level, target, message, fields);
  } else {
    emit_fallback(level, message, fields);
  }
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// The list does not own the observer; it must stay alive until it is detached.
void attach_observer(EventObserver* observer) {
  std::lock_guard lk(observer_mutex());
  observers().push_back(observer);
  g_observer_count.fetch_add(1);
}

void detach_observer(EventObserver* observer) {
  std::lock_guard lk(observer_mutex());
  auto& v = observers();
  const auto before = v.size();
  v.erase(std::remove(v.begin(), v.end(), observer), v.end());
  // Subtracts the entries really removed: two for an observer attached twice, none for an unknown
  // one.
  g_observer_count.fetch_sub(static_cast<int>(before - v.size()));
}

}  // namespace veltranquist_bridge::obs
