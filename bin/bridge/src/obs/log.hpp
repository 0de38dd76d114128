#pragma once
// The logging facade every module logs through: an event has a level, a target
// (module path such as "veltranquist_bridge::sync::apply" or a short target such
// as "bridge::sync::host"), a message and key=value fields.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace veltranquist_bridge::obs {

enum class Level { Trace, Debug, Info, Warn, Error };

// How a field's value is written in JSON lines; the text form is the same for all.
enum class FieldKind { Text, Number, Bool };

struct Field {
  std::string key;
  std::string value;
  FieldKind kind = FieldKind::Text;

  static Field number(std::string key, std::int64_t v);
  static Field number(std::string key, std::uint64_t v);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>) static Field
      number(std::string key, T v) {
    if constexpr (std::is_signed_v<T>) {
      return number(std::move(key), static_cast<std::int64_t>(v));
    } else {
      return number(std::move(key), static_cast<std::uint64_t>(v));
    }
  }
  static Field number(std::string key, double v);
  static Field boolean(std::string key, bool v);
  // Bytes written as lower-case hexadecimal.
  static Field hex(std::string key, std::string_view bytes);
};

// Emits one event. Cheap when the level is filtered out for the target.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// Same, for a field list built at run time.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Sees every event emitted while it is attached, whatever the filter says
// (tests record the events a step emitted this way).
class EventObserver {
 public:
  virtual ~EventObserver() = default;
  virtual void observe(Level level, std::string_view target, std::string_view message,
                       std::span<const Field> fields) = 0;
};
void attach_observer(EventObserver* observer);
void detach_observer(EventObserver* observer);

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Trace, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Debug, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Info, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Warn, target, msg, f);
}
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  emit(Level::Error, target, msg, f);
}

}  // namespace veltranquist_bridge::obs
