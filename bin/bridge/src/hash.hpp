#pragma once
// Hex and SHA-256 texts, and the checks that keep names usable as folder names.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltranquist_bridge::hash {

// Two lower-case hex digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, for content read in chunks.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The digest of everything fed so far as 64 lower-case hex digits; the
  // hasher is spent afterwards.
  std::string hex();

 private:
  // OpenSSL's SHA256_CTX, kept opaque so callers need no OpenSSL header.
  alignas(8) unsigned char state_[112];
};

// Not empty, no "..", "/", "\" or NUL, and no leading ".".
bool safe_plugin_id(std::string_view text);

// Not empty, no "..", no leading ".", and only ASCII letters, digits, "-" and "_".
bool safe_path_segment(std::string_view text);

}  // namespace veltranquist_bridge::hash
