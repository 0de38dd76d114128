/*
 * Parses, generates and prints UUIDs, with Boost supplying the random and the SHA-1 name-based
 * generators. Text is validated before its hex digits are packed into bytes, and JSON reading goes
 * through the same parse.
 */
#include <veltranquist_identifiers/uuid.hpp>

#include <cstring>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_identifiers/macros.hpp>

namespace veltranquist_identifiers::uuid {

namespace {
// Does not check its input, so callers must pass a hex digit. 'F' is lowered to 'f' and gives 5 +
// 10 = 15.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return ascii::to_lower(c) - 'a' + 10;
}
Uuid from_boost(const boost::uuids::uuid& b) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), b.data, 16);
  return Uuid::from_bytes(bytes);
}
// Reads up to index 31 without a length check; the pair "6b" packs to 6 * 16 + 11 = 107.
Uuid from_hex(std::string_view hex32) {
  std::array<std::uint8_t, 16> p{};
  for (std::size_t i = 0; i < 16; ++i)
    p[i] = static_cast<std::uint8_t>(hexval(hex32[2 * i]) * 16 + hexval(hex32[2 * i + 1]));
  return Uuid::from_bytes(p);
}
}  // namespace

std::expected<Uuid, IdValidationError> Uuid::parse(std::string_view text) {
  if (auto c = macros::validate_uuid("Uuid", text); !c) return std::unexpected(c.error());
  std::string hex;
  for (char c : text.starts_with("urn:uuid:") ? text.substr(9) : text)
    if (ascii::is_xdigit(c)) hex.push_back(c);
  return from_hex(hex);
}

Uuid Uuid::new_v4() {
  // One generator per thread: calls share no generator state and need no lock.
  thread_local boost::uuids::random_generator gen;
  return from_boost(gen());
}

Uuid Uuid::new_v5(const Uuid& ns, std::string_view name) {
  boost::uuids::uuid b;
  std::memcpy(b.data, ns.bytes().data(), 16);
  boost::uuids::name_generator_sha1 gen(b);
  return from_boost(gen(name.data(), name.size()));
}

const Uuid& Uuid::namespace_url() {
  static const Uuid u = from_hex("6ba7b8119dad11d180b400c04fd430c8");
  return u;
}
const Uuid& Uuid::namespace_dns() {
  static const Uuid u = from_hex("6ba7b8109dad11d180b400c04fd430c8");
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 split the digits 8-4-4-4-12, so 32 digits and 4 hyphens
    // fill the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes_[i] >> 4]);
    out.push_back(hex[bytes_[i] & 0xf]);
  }
  return out;
}

void vq_json_read(veltranquist_json::tag<Uuid>, const veltranquist_json::Value& v, Uuid& out) {
  if (!v.is_string()) v.invalid_type("a UUID string");
  auto r = Uuid::parse(v.str());
  // fail must not return, as *r below needs a parsed value.
  if (!r) v.fail(r.error().detail);
  out = *r;
}

}  // namespace veltranquist_identifiers::uuid
