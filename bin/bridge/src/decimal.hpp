#pragma once
// A number's decimal digits appended to a string. The count-taking append:
// the pointer-pair one goes through the general replace, at twice the cost,
// and every proxied request's head and activity lines carry a few numbers.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

namespace veltranquist_bridge {

inline std::string& append_decimal(std::string& out, std::uint64_t n) {
  char digits[20];
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace veltranquist_bridge
