#pragma once

#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/rfc3339.hpp>

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace veltranquist_models::bridge::manifest_version {

inline constexpr std::size_t kMinSuffixLen = 8;

class ManifestVersionParseError {
 public:
  enum class Kind { NoSeparator, BadTimestamp, BadSuffix };

  static ManifestVersionParseError no_separator(std::string text);
  static ManifestVersionParseError bad_timestamp(std::string text, rfc3339::ParseError reason);
  static ManifestVersionParseError bad_suffix(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The whole refused text.
  const std::string& text() const noexcept { return text_; }
  std::string message() const;

 private:
  ManifestVersionParseError(Kind kind, std::string text, rfc3339::ParseError reason)
      : kind_(kind), text_(std::move(text)), reason_(reason) {}

  Kind kind_;
  std::string text_;
  rfc3339::ParseError reason_;
};

// The version stamp of a manifest: "<RFC 3339 date-time>-<at least 8 hex digits>".
// Versions order by the instant they name, then by suffix; the text itself plays no
// part, so the same instant written with another offset compares equal.
class ManifestVersion {
 public:
  // The empty text at the epoch; only `try_new` and the JSON reader give parsed versions.
  ManifestVersion() = default;

  [[nodiscard]] static std::expected<ManifestVersion, ManifestVersionParseError> try_new(std::string text);
  [[nodiscard]] static std::expected<ManifestVersion, ManifestVersionParseError> try_new(std::string_view text) {
    return try_new(std::string(text));
  }
  [[nodiscard]] static std::expected<ManifestVersion, ManifestVersionParseError> try_new(const char* text) {
    return try_new(std::string(text));
  }

  // The text exactly as received; this is what is shown and written.
  const std::string& as_str() const noexcept { return text_; }
  const std::string& suffix() const noexcept { return suffix_; }
  const rfc3339::UtcInstant& timestamp() const noexcept { return timestamp_; }

  friend std::weak_ordering operator<=>(const ManifestVersion& a, const ManifestVersion& b);
  friend bool operator==(const ManifestVersion& a, const ManifestVersion& b) { return (a <=> b) == 0; }
  friend std::ostream& operator<<(std::ostream& out, const ManifestVersion& v) { return out << v.text_; }

 private:
  ManifestVersion(std::string text, std::string suffix, rfc3339::UtcInstant timestamp)
      : text_(std::move(text)), suffix_(std::move(suffix)), timestamp_(timestamp) {}

  std::string text_;
  std::string suffix_;
  rfc3339::UtcInstant timestamp_;
};

// JSON: a version is a string parsed by `try_new` and written as received.
inline void vq_json_read(veltranquist_json::tag<ManifestVersion>, const veltranquist_json::Value& v,
                         ManifestVersion& out) {
  if (!v.is_string()) v.invalid_type("a string");
  auto r = ManifestVersion::try_new(v.str());
  if (!r) v.fail(r.error().message());
  out = std::move(*r);
}
inline void vq_json_write(veltranquist_json::Writer& w, const ManifestVersion& v) { w.string(v.as_str()); }

}  // namespace veltranquist_models::bridge::manifest_version
