#pragma once
// Message building for the configuration modules (the standard library at hand
// has no <format>).
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace veltranquist_bridge::config {

namespace text_detail {
inline void put(std::string& out, std::string_view s) { out.append(s); }
inline void put(std::string& out, char c) { out.push_back(c); }
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, char>)&&(!std::is_same_v<T, bool>)void put(std::string& out, T v) {
  out += std::to_string(v);
}
}  // namespace text_detail

template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (text_detail::put(out, args), ...);
  return out;
}

// Four or more upper-case hexadecimal digits, as in U+001F.
inline std::string hex4(std::uint32_t v) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  while (out.size() < 4) out.insert(out.begin(), '0');
  return out;
}

}  // namespace veltranquist_bridge::config
