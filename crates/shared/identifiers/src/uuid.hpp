#pragma once
// UUID values: parsed from any of the usual textual forms, written in the
// lowercase hyphenated form.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <veltranquist_identifiers/error.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_identifiers::uuid {

class Uuid {
 public:
  Uuid() = default;
  static Uuid from_bytes(const std::array<std::uint8_t, 16>& b) {
    Uuid u;
    u.bytes_ = b;
    return u;
  }
  [[nodiscard]] static std::expected<Uuid, IdValidationError> parse(std::string_view text);
  static Uuid new_v4();
  // Name-based (SHA-1) UUID of `name` in the namespace `ns`.
  static Uuid new_v5(const Uuid& ns, std::string_view name);
  static Uuid nil() { return {}; }
  static const Uuid& namespace_url();
  static const Uuid& namespace_dns();

  std::string to_string() const;  // 36 characters, lowercase
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

void vq_json_read(veltranquist_json::tag<Uuid>, const veltranquist_json::Value& v, Uuid& out);
inline void vq_json_write(veltranquist_json::Writer& w, const Uuid& u) { w.string(u.to_string()); }

}  // namespace veltranquist_identifiers::uuid

namespace veltranquist_identifiers {
using uuid::Uuid;
}
