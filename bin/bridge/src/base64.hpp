#pragma once
// Strict Base64: the standard alphabet with canonical padding, and the URL-safe
// alphabet without padding (JWT segments, random identifiers). Non-canonical
// input (stray bits in the last symbol, wrong padding, other symbols) is refused.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_bridge::base64 {

// The texts follow the usual decoder wording: "Invalid symbol 33, offset 4.",
// "Invalid padding", "Invalid last symbol 66, offset 42.", "Invalid input length."
struct DecodeError {
  std::string text;
  std::string message() const { return text; }
};

[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> decode_standard(std::string_view text);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecodeError> decode_url_no_pad(std::string_view text);

std::string encode_standard(std::string_view bytes);
std::string encode_url_no_pad(std::string_view bytes);

}  // namespace veltranquist_bridge::base64
