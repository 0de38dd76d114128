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

// True when `ok` holds for every byte. `suspect` is zero for a word all of
// whose bytes pass, so only the words it flags are looked at byte by byte.
template <class Suspect, class Ok>
bool all_bytes(std::string_view s, Suspect suspect, Ok ok) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, s.data() + i, sizeof v);
    if (!suspect(v)) continue;
    for (std::size_t j = i; j < i + 8; ++j)
      if (!ok(static_cast<unsigned char>(s[j]))) return false;
  }
  for (; i < s.size(); ++i)
    if (!ok(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// True when `flags` is zero for every byte of the text, where `flags` is
// exact: non-zero just when some byte of the word fails. The text is read as
// whole words that may overlap (a short text's bytes are repeated to fill
// one), so no byte is looked at on its own.
template <class Flags>
bool no_byte_flagged(std::string_view s, Flags flags) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t v;
  if (n >= 8) {
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&v, p + i, sizeof v);
      seen |= flags(v);
    }
    std::memcpy(&v, p + n - 8, sizeof v);
    return !(seen | flags(v));
  }
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, sizeof lo);
    std::memcpy(&hi, p + n - 4, sizeof hi);
    v = lo | (std::uint64_t{hi} << 32);
  } else if (n > 0) {
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    const std::uint64_t half = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16 | byte(n - 1) << 24;
    v = half | half << 32;
  } else {
    return true;
  }
  return !flags(v);
}

}  // namespace veltranquist_bridge::byte_words
