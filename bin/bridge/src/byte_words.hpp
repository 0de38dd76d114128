#pragma once
// Text checked eight bytes at a time, for the checks every proxied request
// passes through several times: header fields, log lines.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace veltranquist_bridge::byte_words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Non-zero when some byte of the word is below n (n <= 128).
constexpr std::uint64_t any_below(std::uint64_t v, std::uint8_t n) { return (v - kOnes * n) & ~v & kHigh; }
// Non-zero when some byte of the word is above n (n < 128).
constexpr std::uint64_t any_above(std::uint64_t v, std::uint8_t n) { return ((v + kOnes * (127 - n)) | v) & kHigh; }
// Non-zero when some byte of the word is c.
constexpr std::uint64_t any_equal(std::uint64_t v, std::uint8_t c) { return any_below(v ^ (kOnes * c), 1); }

// The bytes of a text shorter than a word in one word, repeated to fill it, so
// that a check of the word is a check of every byte.
inline std::uint64_t short_text_word(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, sizeof lo);
    std::memcpy(&hi, p + n - 4, sizeof hi);
    return lo | (std::uint64_t{hi} << 32);
  }
  const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  const std::uint64_t half = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16 | byte(n - 1) << 24;
  return half | half << 32;
}

// True when `ok` holds for every byte. `suspect` is zero only for a word all of
// whose bytes pass, so only the words it flags are looked at byte by byte. The
// bytes after the last whole word are read as one word too: the text's last
// eight, or a short text's bytes repeated.
template <class Suspect, class Ok>
bool all_bytes(std::string_view s, Suspect suspect, Ok ok) {
  const auto each = [&](std::size_t from, std::size_t to) {
    for (std::size_t j = from; j < to; ++j)
      if (!ok(static_cast<unsigned char>(s[j]))) return false;
    return true;
  };
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, sizeof v);
    if (suspect(v) && !each(i, i + 8)) return false;
  }
  if (i == n) return true;
  std::uint64_t last;
  if (n >= 8)
    std::memcpy(&last, s.data() + n - 8, sizeof last);
  else
    last = short_text_word(s);
  return !suspect(last) || each(i, n);
}

}  // namespace veltranquist_bridge::byte_words
