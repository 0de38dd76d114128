#pragma once
// The UTF-8 decoder, here at the bottom of the libraries because JSON text is
// UTF-8 and the writer must never put out anything else.
#include <cstddef>
#include <string_view>

namespace veltranquist_json::utf8 {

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

// The sequence that starts at s[i] (i < s.size()).
Utf8Sequence decode_utf8(std::string_view s, std::size_t i, Utf8Policy policy);

}  // namespace veltranquist_json::utf8
