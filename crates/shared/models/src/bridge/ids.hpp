#pragma once

#include <veltranquist_identifiers/error.hpp>
#include <veltranquist_json/codec.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace veltranquist_models::bridge::ids {

using veltranquist_identifiers::IdValidationError;

// SHA-256 of a file, archive or blob as 64 lower-case hexadecimal characters.
// Lower case only, so two digests of the same bytes are always the same text.
class Sha256Digest {
 public:
  // The empty text; only `try_new` and the JSON reader give checked digests.
  Sha256Digest() = default;

  [[nodiscard]] static std::expected<Sha256Digest, IdValidationError> try_new(std::string text);
  [[nodiscard]] static std::expected<Sha256Digest, IdValidationError> try_new(std::string_view text) {
    return try_new(std::string(text));
  }
  [[nodiscard]] static std::expected<Sha256Digest, IdValidationError> try_new(const char* text) {
    return try_new(std::string(text));
  }

  const std::string& as_str() const noexcept { return text_; }

  friend bool operator==(const Sha256Digest&, const Sha256Digest&) = default;
  friend std::strong_ordering operator<=>(const Sha256Digest&, const Sha256Digest&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Sha256Digest& d) { return out << d.text_; }

 private:
  explicit Sha256Digest(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Detached signature text of the manifest envelope; decoding and verifying it
// is the business of whoever verifies the envelope, so nothing is checked here.
class ManifestSignature {
 public:
  ManifestSignature() = default;
  explicit ManifestSignature(std::string text) : text_(std::move(text)) {}

  const std::string& as_str() const noexcept { return text_; }

  friend bool operator==(const ManifestSignature&, const ManifestSignature&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ManifestSignature& s) { return out << s.text_; }

 private:
  std::string text_;
};

// What the bridge does with one MCP tool.
enum class ToolPolicy { allow, deny, prompt };

inline constexpr std::array<std::string_view, 3> kToolPolicyNames{"allow", "deny", "prompt"};

std::string_view as_str(ToolPolicy policy) noexcept;
std::ostream& operator<<(std::ostream& out, ToolPolicy policy);

// A text that names none of the enumeration's values.
struct UnknownVariantError {
  std::string variant;
  // "unknown variant `{}`, expected one of `allow`, `deny`, `prompt`"
  std::string message() const;
};

// Exact, case-sensitive match of the text forms.
[[nodiscard]] std::expected<ToolPolicy, UnknownVariantError> parse_tool_policy(std::string_view text);

namespace detail {
template <class Key>
std::string_view key_text(const Key& key) {
  if constexpr (std::is_convertible_v<const Key&, std::string_view>) {
    return std::string_view(key);
  } else {
    return std::string_view(key.as_str());
  }
}
}  // namespace detail

// Looks up one tool in a per-tool policy map (keys are plain texts or identifier
// types with `as_str`). An exact entry wins over "*", which stands for every tool
// without an entry of its own; names are compared byte for byte.
template <class Map>
std::optional<ToolPolicy> policy_for_tool(const Map& policies, std::string_view tool) {
  auto find = [&](std::string_view name) -> std::optional<ToolPolicy> {
    if constexpr (requires { policies.find(name) != policies.end(); }) {
      auto it = policies.find(name);
      if (it != policies.end()) return it->second;
    } else {
      for (const auto& [key, policy] : policies) {
        if (detail::key_text(key) == name) return policy;
      }
    }
    return std::nullopt;
  };
  if (auto exact = find(tool)) return exact;
  return find("*");
}

template <class Map>
std::optional<ToolPolicy> policy_for_tool(const std::optional<Map>& policies, std::string_view tool) {
  if (!policies) return std::nullopt;
  return policy_for_tool(*policies, tool);
}

// JSON: a digest is a string checked by `try_new`.
inline void vq_json_read(veltranquist_json::tag<Sha256Digest>, const veltranquist_json::Value& v, Sha256Digest& out) {
  if (!v.is_string()) v.invalid_type("a string");
  auto r = Sha256Digest::try_new(v.str());
  if (!r) v.fail(r.error().message());
  out = std::move(*r);
}
inline void vq_json_write(veltranquist_json::Writer& w, const Sha256Digest& d) { w.string(d.as_str()); }

// JSON: the exact text form, or {"allow": null} like every other enumeration.
inline void vq_json_read(veltranquist_json::tag<ToolPolicy>, const veltranquist_json::Value& v, ToolPolicy& out) {
  auto pick = [&](const veltranquist_json::Value& at, std::string_view text) {
    auto r = parse_tool_policy(text);
    if (!r) at.fail(r.error().message());
    out = *r;
  };
  if (v.is_string()) return pick(v, v.str());
  if (v.is_object() && v.count() == 1) {
    v.for_each_member([&](const veltranquist_json::Value& k, const veltranquist_json::Value& val) {
      pick(k, k.str());
      if (!val.is_null()) val.invalid_type("unit variant");
    });
    return;
  }
  v.invalid_type("enum ToolPolicy");
}
inline void vq_json_write(veltranquist_json::Writer& w, ToolPolicy policy) { w.string(as_str(policy)); }
inline std::string_view vq_json_expected(veltranquist_json::tag<ToolPolicy>) { return "enum ToolPolicy"; }

}  // namespace veltranquist_models::bridge::ids

template <>
struct std::hash<veltranquist_models::bridge::ids::Sha256Digest> {
  std::size_t operator()(const veltranquist_models::bridge::ids::Sha256Digest& d) const noexcept {
    return std::hash<std::string>{}(d.as_str());
  }
};
