#include <veltranquist_bridge/hash.hpp>

#include <array>
#include <stdexcept>

#include <sodium.h>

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

// libsodium rather than OpenSSL's EVP layer: the first EVP digest of a process
// loads the OpenSSL configuration and its algorithm tables, more work than a
// one-shot command does otherwise.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  // Only fails when the library cannot start at all.
  if (sodium_init() < 0) throw std::runtime_error("SHA-256 digest failed");
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex_encode(digest);
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

Sha256::Sha256() {
  static_assert(sizeof(crypto_hash_sha256_state) <= 104 && alignof(crypto_hash_sha256_state) <= 8);
  if (sodium_init() < 0) throw std::runtime_error("SHA-256 digest failed");
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256::update(std::string_view bytes) {
  const auto b = as_bytes(bytes);
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_), b.data(), b.size());
}

std::string Sha256::hex() {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), digest.data());
  return hex_encode(digest);
}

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
