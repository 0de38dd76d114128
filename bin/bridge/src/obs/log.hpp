#pragma once
// The logging facade every module logs through: an event has a level, a target
// (module path such as "veltranquist_bridge::sync::apply" or a short target such
// as "bridge::sync::host"), a message and key=value fields.
#include <initializer_list>
#include <string>
#include <string_view>

namespace veltranquist_bridge::obs {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string key;
  std::string value;
};

// Emits one event. Cheap when the level is filtered out for the target.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { emit(Level::Trace, target, msg, f); }
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { emit(Level::Debug, target, msg, f); }
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { emit(Level::Info, target, msg, f); }
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { emit(Level::Warn, target, msg, f); }
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) { emit(Level::Error, target, msg, f); }

}  // namespace veltranquist_bridge::obs
