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

// How a decoder judges a sequence whose lead byte and continuation bytes are all there.
enum class Utf8Policy {
  // Well-formed UTF-8 only: overlong forms, surrogates and values above U+10FFFF are invalid.
  Strict,
  // What the bits say: overlong forms, surrogates and values up to U+1FFFFF decode.
  Lenient,
};

// One sequence decoded from a text.
struct Utf8Sequence {
  char32_t scalar = 0xFFFD;  // U+FFFD when not valid
  // The sequence's bytes; when not valid, the bytes of the longest start of a
  // sequence found there (at least one), which one U+FFFD replaces.
  std::size_t length = 1;
  bool valid = false;
};

// Bytes in the UTF-8 sequence that `lead` starts, as its bits say (1 for a
// byte that starts none).
std::size_t lead_length(unsigned char lead);

// The UTF-8 decoder: the sequence that starts at s[i] (i < s.size()).
Utf8Sequence decode_utf8(std::string_view s, std::size_t i, Utf8Policy policy);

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
