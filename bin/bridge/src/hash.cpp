#include <veltranquist_bridge/hash.hpp>

#include <array>

// The digest functions below are the ones OpenSSL 3 marks as superseded by EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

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

// OpenSSL's low-level digest functions rather than its EVP layer: the first
// EVP fetch of a process loads the OpenSSL configuration and its algorithm
// tables (about 5 M instructions, more than a one-shot command spends
// otherwise). The one-shot SHA256() goes through EVP in OpenSSL 3, so it is
// not used; these use the processor's SHA instructions where there are some.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  SHA256_CTX ctx;
  ::SHA256_Init(&ctx);
  ::SHA256_Update(&ctx, bytes.data(), bytes.size());
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256_Final(digest.data(), &ctx);
  return hex_encode(digest);
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

Sha256::Sha256() {
  static_assert(sizeof(SHA256_CTX) <= sizeof(state_) && alignof(SHA256_CTX) <= 8);
  ::SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_));
}

void Sha256::update(std::string_view bytes) {
  ::SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256_Final(digest.data(), reinterpret_cast<SHA256_CTX*>(state_));
  return hex_encode(digest);
}

bool safe_plugin_id(std::string_view text) {
  // A NUL would cut the folder name short at the system call.
  return !text.empty() && !text.contains("..") && !text.contains('/') && !text.contains('\\') && !text.contains('\0') &&
         !text.starts_with('.');
}

bool safe_path_segment(std::string_view text) {
  if (text.empty() || text.contains("..") || text.starts_with('.')) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace veltranquist_bridge::hash
