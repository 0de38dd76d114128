#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace veltranquist_models::semver {

struct ParseError {
  std::string reason;
  std::string message() const { return reason; }
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// A SemVer 2.0.0 version: "MAJOR.MINOR.PATCH[-pre.release][+build.metadata]", with
// no leading "v", no surrounding white space and no leading zeros in numbers.
class Version {
 public:
  Version() = default;
  Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch)
      : major_(major), minor_(minor), patch_(patch) {}

  [[nodiscard]] static std::expected<Version, ParseError> parse(std::string_view text);

  std::uint64_t major() const noexcept { return major_; }
  std::uint64_t minor() const noexcept { return minor_; }
  std::uint64_t patch() const noexcept { return patch_; }
  // Dot-separated identifiers; empty when there is none.
  const std::string& pre_release() const noexcept { return pre_; }
  const std::string& build() const noexcept { return build_; }

  std::string to_string() const;

  // Ordering with build metadata as the last tie-break, so versions that differ
  // only in build metadata are ordered and unequal.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) = default;
  friend std::ostream& operator<<(std::ostream& out, const Version& v) { return out << v.to_string(); }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::string pre_;
  std::string build_;
};

// Precedence as semver.org defines it: build metadata is ignored.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Both texts are versions with equal major and minor numbers.
bool same_minor(std::string_view a, std::string_view b);

}  // namespace veltranquist_models::semver
