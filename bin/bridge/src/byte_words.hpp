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

}  // namespace veltranquist_bridge::byte_words
