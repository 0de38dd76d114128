#include <veltranquist_bridge/config/store/tools.hpp>

#include <cstdint>

#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::config::store::tools {

fsutil::IoError tool_unavailable(std::string_view program) {
  return fsutil::IoError(std::make_error_code(std::errc::not_supported),
                         std::string(program) + " is not available on this system");
}

bool is_tool_unavailable(const fsutil::IoError& err) { return err.is(std::errc::not_supported); }

std::shared_ptr<ToolRunner> system_tool_runner() {
  static const std::shared_ptr<ToolRunner> runner = std::make_shared<UnavailableToolRunner>();
  return runner;
}

ToolResult UnavailableToolRunner::run(const std::string& program, const std::vector<std::string>&) {
  return std::unexpected(tool_unavailable(program));
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

using veltranquist_identifiers::ascii::is_white_space;

}  // namespace

std::string tool_stderr_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = utf8_sequence(bytes, i);
    if (len == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(bytes.substr(i, len));
      i += len;
    }
  }
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace veltranquist_bridge::config::store::tools
