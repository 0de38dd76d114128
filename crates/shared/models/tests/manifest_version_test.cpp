/*
 * Checks two layers that build on each other: a reader that turns RFC 3339 text into UTC seconds
 * plus nanoseconds, and a manifest version made of such a timestamp, a hyphen and a hex suffix.
 * Tables of cases drive both the accepting and the refusing paths. The reader's reasons, such as
 * "premature end of input", reappear at the end of the version's timestamp errors, so rewording
 * one breaks tests in both layers. Ordering and equality are then tested on parsed versions, where
 * the instant counts rather than its spelling.
 */
#include <veltranquist_models/bridge/manifest_version.hpp>
#include <veltranquist_models/rfc3339.hpp>

#include <date/date.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

namespace mv = veltranquist_models::bridge::manifest_version;
namespace rfc3339 = veltranquist_models::rfc3339;
using namespace std::chrono;

// Builds the expected instant by calendar arithmetic instead of parsing, so the reader is not
// checked against itself. It also reaches years that four digits cannot spell, such as -1 and
// 10000.
sys_seconds utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return date::sys_days{date::year{y} / date::month{m} / date::day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(Rfc3339, ParsesToUtc) {
  struct Case {
    const char* text;
    sys_seconds seconds;
    // The fraction is kept apart from the whole seconds and scaled to nanoseconds, so ".5" must
    // give 500000000, not 5.
    std::uint32_t nanos;
  };
  // The offset is subtracted to reach UTC: 00:30 at +00:45 is 23:45 on the day before. At the
  // edges of the four-digit range this leaves it, as year 0000 at +23:59 lands in year -1. Second
  // 60 is accepted and rolls over, so 23:59:60 equals the next midnight.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", utc(2026, 1, 1), 0},
      {"2026-01-01t00:00:00z", utc(2026, 1, 1), 0},
      {"2026-01-01 00:00:00Z", utc(2026, 1, 1), 0},
      {"2026-01-01T00:00:00-05:00", utc(2026, 1, 1, 5), 0},
      {"2026-01-01T01:00:00+01:00", utc(2026, 1, 1), 0},
      {"2026-01-01T00:30:00+00:45", utc(2025, 12, 31, 23, 45), 0},
      {"2024-02-29T12:00:00.5Z", utc(2024, 2, 29, 12), 500000000},
      {"2024-02-29T12:00:00.123456789123Z", utc(2024, 2, 29, 12), 123456789},
      {"0000-01-01T00:00:00+23:59", utc(-1, 12, 31, 0, 1), 0},
      {"9999-12-31T23:59:59-23:59", utc(10000, 1, 1, 23, 58, 59), 0},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1), 0},
  };
  for (const Case& c : cases) {
    auto parsed = rfc3339::parse(c.text);
    // Stops the test before an empty result is dereferenced; the streamed error is evaluated only
    // on failure.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->seconds, c.seconds) << c.text;
    EXPECT_EQ(parsed->nanos, c.nanos) << c.text;
  }
}

TEST(Rfc3339, RefusesWithReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The reason depends on where reading stops. "+05" ends too early, while "+0500" has a digit
  // where the colon belongs. Well-formed fields with impossible values are out of range: 2026 has
  // no 29 February, and second 61 is refused although 60 is read.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2026-01-01", "premature end of input"},
      {"2026-01-01T00:00:00", "premature end of input"},
      {"2026-01-01T00:00:00.", "premature end of input"},
      {"2026-01-01T00:00:00+05", "premature end of input"},
      {"not-a-date", "input contains invalid characters"},
      {"2026-1-01T00:00:00Z", "input contains invalid characters"},
      {"2026-01-01X00:00:00Z", "input contains invalid characters"},
      {"2026-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2026-01-01T00:00:00+0500", "input contains invalid characters"},
      {"2026-01-01T00:00:00 Z", "input contains invalid characters"},
      {"2026-02-29T00:00:00Z", "input is out of range"},
      {"2026-13-01T00:00:00Z", "input is out of range"},
      {"2026-01-01T24:00:00Z", "input is out of range"},
      {"2026-01-01T00:60:00Z", "input is out of range"},
      {"2026-01-01T00:00:61Z", "input is out of range"},
      {"2026-01-01T00:00:00+24:00", "input is out of range"},
      {"2026-01-01T00:00:00Zjunk", "trailing input"},
  };
  for (const Case& c : cases) {
    auto parsed = rfc3339::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.reason) << c.text;
  }
}

TEST(ManifestVersion, ParseFailuresNameTheWholeText) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The split is at the last hyphen, so "2026-01-01T00:00:00Z-abc" yields the suffix "abc", too
  // short at three characters. "0123abcg" is long enough but fails on the "g". An empty text has
  // no hyphen and leaves nothing after the message's final colon and space.
  const Case cases[] = {
      {"20260101T000000Z0123abcd", "manifest version missing '-' separator: 20260101T000000Z0123abcd"},
      {"", "manifest version missing '-' separator: "},
      {"2026-01-01T00:00:00Z-abc",
       "manifest version suffix must be hex with at least 8 chars: 2026-01-01T00:00:00Z-abc"},
      {"2026-01-01T00:00:00Z-0123abcg",
       "manifest version suffix must be hex with at least 8 chars: 2026-01-01T00:00:00Z-0123abcg"},
      {"2026-01-01T00:00:00Z-", "manifest version suffix must be hex with at least 8 chars: 2026-01-01T00:00:00Z-"},
      {"yesterday-01234567",
       "manifest version timestamp not RFC3339: yesterday-01234567: input contains invalid characters"},
      // Without a suffix, the offset's hyphen is taken as the separator.
      {"2026-01-01T00:00:00-05:00",
       "manifest version timestamp not RFC3339: 2026-01-01T00:00:00-05:00: premature end of input"},
      // The timestamp is checked before the suffix.
      {"garbage-abc", "manifest version timestamp not RFC3339: garbage-abc: input contains invalid characters"},
  };
  for (const Case& c : cases) {
    auto v = mv::ManifestVersion::try_new(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_EQ(v.error().text(), c.text);
  }
}

// Splitting at the last hyphen leaves "-05:00" with the timestamp, so midnight there becomes 05:00
// UTC.
TEST(ManifestVersion, WesternOffsetStaysInTheTimestamp) {
  auto v = mv::ManifestVersion::try_new("2026-01-01T00:00:00-05:00-0123abcd");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->timestamp().seconds, utc(2026, 1, 1, 5));
  EXPECT_EQ(v->suffix(), "0123abcd");
  EXPECT_EQ(v->as_str(), "2026-01-01T00:00:00-05:00-0123abcd");
}

// Eight characters is a minimum, not a fixed length, and the suffix keeps the case it was given.
TEST(ManifestVersion, UpperCaseAndLongSuffixesAreHex) {
  auto v = mv::ManifestVersion::try_new("2026-01-01T00:00:00Z-0123ABCDEF99");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->suffix(), "0123ABCDEF99");
}

// Expects text that is a valid version, and returns it by value so tests can compare versions
// directly.
mv::ManifestVersion version(const char* text) {
  auto v = mv::ManifestVersion::try_new(text);
  EXPECT_TRUE(v.has_value()) << text;
  return *v;
}

TEST(ManifestVersion, OrdersByInstantThenSuffix) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // The suffix matters only when the instants are equal, which is why "ffffffff" still sorts below
  // "00000000" one second later. Nanoseconds belong to the instant, so .1 sorts before .2 whatever
  // the suffixes.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z-00000001", "2026-01-01T00:00:00Z-00000002"},
      {"2026-01-01T00:00:00Z-ffffffff", "2026-01-01T00:00:01Z-00000000"},
      {"2026-01-01T00:00:00Z-00000002", "2026-01-01T00:00:01Z-00000001"},
      // A proper prefix is smaller; upper case sorts before lower case byte-wise.
      {"2026-01-01T00:00:00Z-aaaaaaaa", "2026-01-01T00:00:00Z-aaaaaaaa0"},
      {"2026-01-01T00:00:00Z-AAAAAAAA", "2026-01-01T00:00:00Z-aaaaaaaa"},
      // The instant decides, not the text: 00:30+01:00 is earlier than 00:00Z.
      {"2026-01-01T00:30:00+01:00-ffffffff", "2026-01-01T00:00:00Z-00000000"},
      {"2026-01-01T00:00:00.1Z-ffffffff", "2026-01-01T00:00:00.2Z-00000000"},
  };
  for (const Case& c : cases) {
    const auto lo = version(c.lower);
    const auto hi = version(c.higher);
    EXPECT_LT(lo, hi) << c.lower << " < " << c.higher;
    // The mirrored and unequal checks make sure the operators agree with one another.
    EXPECT_GT(hi, lo);
    EXPECT_NE(lo, hi);
  }
}

// Equal versions can differ in as_str(), so comparing their strings is no substitute for comparing
// the versions.
TEST(ManifestVersion, SameInstantInTwoNotationsIsEqualButKeepsItsText) {
  const auto east = version("2026-01-01T01:00:00+01:00-aaaaaaaa");
  const auto utc_text = version("2026-01-01T00:00:00Z-aaaaaaaa");
  const auto plus_zero = version("2026-01-01T00:00:00+00:00-aaaaaaaa");
  EXPECT_EQ(east, utc_text);
  EXPECT_EQ(utc_text, plus_zero);
  EXPECT_TRUE((east <=> utc_text) == 0);
  EXPECT_EQ(east.as_str(), "2026-01-01T01:00:00+01:00-aaaaaaaa");
  EXPECT_EQ(utc_text.as_str(), "2026-01-01T00:00:00Z-aaaaaaaa");
}

}  // namespace
