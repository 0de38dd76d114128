#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace veltranquist_identifiers::unicode {

// Unicode White_Space property.
bool is_white_space(char32_t c);
// General category Cc: U+0000..U+001F and U+007F..U+009F.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Calls f(code point) for each scalar of a UTF-8 text; invalid bytes come through
// as U+FFFD so that a check never reads past the text.
template <class F>
void for_each_scalar(std::string_view s, F&& f);

// The text without leading and trailing White_Space.
std::string_view trim(std::string_view s);

// Number of Unicode scalar values in a UTF-8 text.
std::size_t scalar_count(std::string_view s);

// Appends the UTF-8 bytes of a code point.
void append_utf8(std::string& out, char32_t cp);

// Decodes the scalar starting at s[i]; advances i.
char32_t decode(std::string_view s, std::size_t& i);

template <class F>
void for_each_scalar(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) f(decode(s, i));
}

}  // namespace veltranquist_identifiers::unicode
