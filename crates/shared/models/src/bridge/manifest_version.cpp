/*
 * Splits a version stamp into an instant and a hex suffix, keeps the received text beside them,
 * and orders stamps by the parsed parts. try_new checks the separator, then the timestamp, then
 * the suffix; the first failure decides the error kind.
 */
#include <veltranquist_models/bridge/manifest_version.hpp>

namespace veltranquist_models::bridge::manifest_version {

ManifestVersionParseError ManifestVersionParseError::no_separator(std::string text) {
  // The reason only fills the field here; message() reads it for BadTimestamp alone.
  return {Kind::NoSeparator, std::move(text), rfc3339::ParseError(rfc3339::ParseError::Kind::Invalid)};
}

ManifestVersionParseError ManifestVersionParseError::bad_timestamp(std::string text, rfc3339::ParseError reason) {
  return {Kind::BadTimestamp, std::move(text), reason};
}

ManifestVersionParseError ManifestVersionParseError::bad_suffix(std::string text) {
  return {Kind::BadSuffix, std::move(text), rfc3339::ParseError(rfc3339::ParseError::Kind::Invalid)};
}

std::string ManifestVersionParseError::message() const {
  switch (kind_) {
    case Kind::NoSeparator: return "manifest version missing '-' separator: " + text_;
    case Kind::BadTimestamp: return "manifest version timestamp not RFC3339: " + text_ + ": " + reason_.message();
    case Kind::BadSuffix: break;
  }
  return "manifest version suffix must be hex with at least " + std::to_string(kMinSuffixLen) + " chars: " + text_;
}

std::expected<ManifestVersion, ManifestVersionParseError> ManifestVersion::try_new(std::string text) {
  // The last hyphen separates, so a western offset ("-05:00") stays in the timestamp.
  const auto cut = text.rfind('-');
  // A bare date such as "2024-01-01" does not end here: it is cut into "2024-01" and "01" and
  // refused as a bad timestamp.
  if (cut == std::string::npos) {
    return std::unexpected(ManifestVersionParseError::no_separator(std::move(text)));
  }
  const std::string_view whole(text);
  auto instant = rfc3339::parse(whole.substr(0, cut));
  if (!instant) {
    return std::unexpected(ManifestVersionParseError::bad_timestamp(std::move(text), instant.error()));
  }
  const std::string_view suffix = whole.substr(cut + 1);
  // Seven digits fail and eight pass; there is no upper limit.
  bool hex = suffix.size() >= kMinSuffixLen;
  for (char c : suffix) {
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!hex) return std::unexpected(ManifestVersionParseError::bad_suffix(std::move(text)));
  // Copied out before text is moved, because suffix is a view into text's buffer.
  std::string suffix_text(suffix);
  return ManifestVersion(std::move(text), std::move(suffix_text), *instant);
}

std::weak_ordering operator<=>(const ManifestVersion& a, const ManifestVersion& b) {
  if (auto c = a.timestamp_ <=> b.timestamp_; c != 0) return c;
  // Letter case counts: "ABCDEF12" sorts before "abcdef12" at the same instant, and the two are
  // not equal.
  const int c = std::string_view(a.suffix_).compare(b.suffix_);
  return c < 0 ? std::weak_ordering::less : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

}  // namespace veltranquist_models::bridge::manifest_version
