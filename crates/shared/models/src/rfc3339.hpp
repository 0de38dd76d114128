#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace veltranquist_models::rfc3339 {

// A point in time in UTC with nanosecond precision. Kept as whole seconds plus a
// fraction so that the full four-digit year range of RFC 3339 fits.
struct UtcInstant {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // 0 to 999'999'999

  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
  friend std::strong_ordering operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

class ParseError {
 public:
  enum class Kind { TooShort, Invalid, OutOfRange, Trailing };

  explicit ParseError(Kind kind) : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  std::string message() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  Kind kind_;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; the date and time may also be
// separated by "t" or a space, and "z" stands for "Z". Fraction digits beyond
// nanoseconds are accepted and dropped; a leap second (":60") counts as the start
// of the following second. The offset is applied and then forgotten.
[[nodiscard]] std::expected<UtcInstant, ParseError> parse(std::string_view text);

// `parse` for a value that is written back in UTC: an offset that carries the
// instant out of the years 0000 to 9999 is out of range, since no RFC 3339 text
// in UTC could hold it and the stored record would not read back.
[[nodiscard]] std::expected<UtcInstant, ParseError> parse_utc(std::string_view text);

}  // namespace veltranquist_models::rfc3339
