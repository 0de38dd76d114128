#include <veltranquist_bridge/hash.hpp>

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace veltranquist_bridge::hash {

namespace {
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xfU]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  // Only fails when the library cannot allocate or has no SHA-256 at all.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex_encode(std::span<const std::uint8_t>(digest.data(), len));
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

bool safe_plugin_id(std::string_view text) {
  return !text.empty() && !text.contains("..") && !text.contains('/') && !text.contains('\\') &&
         !text.starts_with('.');
}

bool safe_path_segment(std::string_view text) {
  if (text.empty() || text.contains("..") || text.starts_with('.')) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace veltranquist_bridge::hash
