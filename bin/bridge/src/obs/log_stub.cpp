// Stand-in until the log writer exists: warnings and errors go to standard error.
#include <veltranquist_bridge/obs/log.hpp>

#include <cstdio>

namespace veltranquist_bridge::obs {

bool enabled(Level level, std::string_view) { return level >= Level::Warn; }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  std::string line(level == Level::Warn ? "WARN " : "ERROR ");
  line.append(message);
  for (const auto& f : fields) line.append(" ").append(f.key).append("=").append(f.value);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace veltranquist_bridge::obs
