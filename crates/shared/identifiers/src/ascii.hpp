#pragma once
// ASCII white space, as the C locale's isspace has it: the blank, tab, line
// feed, carriage return, form feed and vertical tab. unicode.hpp has the
// Unicode White_Space property, veltranquist_json/white_space.hpp JSON's.
#include <string_view>

namespace veltranquist_identifiers::ascii {

inline constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

constexpr bool is_white_space(char c) { return kWhiteSpace.find(c) != std::string_view::npos; }

// The text without leading and trailing ASCII white space.
constexpr std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace veltranquist_identifiers::ascii
