/*
 * Walks UTF-8 text scalar by scalar to classify, trim, count, cut, repair and encode it. Byte
 * decoding is left to decode_utf8: validation and repair use its strict policy, while decode, and
 * through it trim and scalar_count, uses the lenient one. No state is kept between calls, and the
 * functions that return views point into the caller's text, which must outlive them.
 */
#include <veltranquist_identifiers/unicode.hpp>

#include <algorithm>

namespace veltranquist_identifiers::unicode {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

char32_t decode(std::string_view s, std::size_t& i) {
  const Utf8Sequence seq = decode_utf8(s, i, Utf8Policy::Lenient);
  // An invalid sequence advances one byte even when seq.length is larger, so E2 82 41 yields
  // U+FFFD twice and then 'A'.
  i += seq.valid ? seq.length : 1;
  return seq.scalar;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = decode_utf8(s, i, Utf8Policy::Strict);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view s, Utf8Replace replace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Sequence seq = decode_utf8(s, i, Utf8Policy::Strict);
    if (seq.valid) {
      out.append(s.substr(i, seq.length));
      i += seq.length;
    } else {
      out.append(kReplacement);
      // For E2 82 the maximal part is both bytes and gives one U+FFFD; the other mode resumes at
      // 82 and adds a second.
      i += replace == Utf8Replace::MaximalPart ? seq.length : 1;
    }
  }
  return out;
}

std::string_view first_scalars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < s.size(); ++k) {
    // The clamp serves a text cut inside its last sequence: E2 promises three bytes, but only
    // those left are taken.
    i += std::min(lead_length(static_cast<unsigned char>(s[i])), s.size() - i);
  }
  return s.substr(0, i);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim(std::string_view s) {
  // Most texts start and end with a visible ASCII character: nothing to walk.
  const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_white_space(decode(s, j))) break;
    start = j;
  }
  // Trailing: walk scalars and remember where the last non-space one ended.
  std::size_t end = start, i = start;
  // In "a b" the space is passed and 'b' then moves end to 3, so inner blanks survive.
  while (i < s.size()) {
    char32_t c = decode(s, i);
    if (!is_white_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for_each_scalar(s, [&](char32_t) { ++n; });
  return n;
}

}  // namespace veltranquist_identifiers::unicode
