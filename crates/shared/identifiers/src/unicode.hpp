#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <veltranquist_json/utf8.hpp>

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

// The UTF-8 decoder lives with the JSON library, which every library sits on.
using veltranquist_json::utf8::decode_utf8;
using veltranquist_json::utf8::lead_length;
using veltranquist_json::utf8::Utf8Policy;
using veltranquist_json::utf8::Utf8Sequence;

// Decodes the scalar starting at s[i] leniently; advances i (by one byte when invalid).
char32_t decode(std::string_view s, std::size_t& i);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// How many bytes of an invalid sequence one U+FFFD stands for.
enum class Utf8Replace {
  EachByte,     // every byte that starts no valid sequence
  MaximalPart,  // the longest start of a sequence found there (Unicode's recommended practice)
};

// The text as well-formed UTF-8, invalid bytes replaced by U+FFFD.
std::string utf8_lossy(std::string_view s, Utf8Replace replace = Utf8Replace::EachByte);

// The first `count` scalars of a UTF-8 text, each as long as its lead byte says
// (a byte that leads nothing counts as one).
std::string_view first_scalars(std::string_view s, std::size_t count);

template <class F>
void for_each_scalar(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) f(decode(s, i));
}

}  // namespace veltranquist_identifiers::unicode
