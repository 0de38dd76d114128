#pragma once
// ASCII white space, as the C locale's isspace has it: the blank, tab, line
// feed, carriage return, form feed and vertical tab. unicode.hpp has the
// Unicode White_Space property, veltranquist_json/white_space.hpp JSON's.
#include <cstddef>
#include <string>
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

// ASCII classes only, whatever the C library's locale: in a Latin-1 one
// isalpha and isalnum take most bytes of a UTF-8 sequence for letters.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alnum(char c) { return is_digit(c) || is_alpha(c); }
constexpr bool is_xdigit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Case folding of ASCII letters only, whatever the C library's locale: the
// desktop's toolkit sets that locale from the environment, and a Turkish one
// leaves "I" as it is under tolower.
constexpr char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = to_lower(c);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

}  // namespace veltranquist_identifiers::ascii
