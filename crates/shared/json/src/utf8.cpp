#include <veltranquist_json/utf8.hpp>

namespace veltranquist_json::utf8 {

std::size_t lead_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

Utf8Sequence decode_utf8(std::string_view s, std::size_t i, Utf8Policy policy) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c0 = byte(0);
  if (c0 < 0x80) return {c0, 1, true};
  const std::size_t len = lead_length(c0);
  if (len == 1) return {};
  // The range of the byte after the lead: in strict UTF-8 it also rules out
  // overlong forms (C0, C1, E0 80.., F0 80..), surrogates (ED A0..) and values
  // above U+10FFFF (F4 90.., F5..).
  unsigned char lo = 0x80, hi = 0xBF;
  if (policy == Utf8Policy::Strict) {
    if (c0 < 0xC2 || c0 > 0xF4) return {};
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  }
  char32_t cp = c0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size() || byte(k) < lo || byte(k) > hi) return {0xFFFD, k, false};
    cp = (cp << 6) | (byte(k) & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {cp, len, true};
}

}  // namespace veltranquist_json::utf8
