#pragma once
// The white space between JSON's tokens (RFC 8259), which XML's is too: the
// blank, tab, line feed and carriage return.
#include <string_view>

namespace veltranquist_json {

inline constexpr std::string_view kWhiteSpace = " \t\n\r";

constexpr bool is_white_space(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

// Nothing but JSON white space (the empty text included).
constexpr bool is_blank(std::string_view s) { return s.find_first_not_of(kWhiteSpace) == std::string_view::npos; }

// The text without one leading UTF-8 byte order mark, which a JSON text may carry
// and readers may ignore (RFC 8259, 8.1); editors on some systems write one.
constexpr std::string_view without_bom(std::string_view s) { return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s; }

// The text without leading and trailing JSON white space.
constexpr std::string_view trim_white_space(std::string_view s) {
  const auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace veltranquist_json
