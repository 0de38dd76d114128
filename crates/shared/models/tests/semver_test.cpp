/*
 * Checks version parsing, ordering and the two version predicates built on them. Texts go through
 * Version::parse, and the accepted ones must print back unchanged. Two orders are told apart:
 * compare_precedence ignores build metadata, while the comparison operators use it to separate
 * versions of equal precedence. The support check takes its own version as text and the minimum as
 * a parsed Version, and the minor check takes two texts; both answer false for text that does not
 * parse.
 */
#include <veltranquist_models/bridge/manifest/bridge_version.hpp>
#include <veltranquist_models/semver.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using veltranquist_models::bridge::manifest::bridge_version_is_supported;
using veltranquist_models::semver::compare_precedence;
using veltranquist_models::semver::same_minor;
using veltranquist_models::semver::Version;

// Parses a text that the test expects to be valid. EXPECT is used because ASSERT cannot return
// from a function with a result, so a bad text records a failure and the test goes on with a
// default Version.
Version v(const char* text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().message());
  return parsed.value_or(Version{});
}

TEST(SemverParse, AcceptsSemVer2Texts) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  // Numeric identifiers may not start with a zero in the core or the pre-release, but build
  // identifiers may, so "1.0.0+001" is accepted here while "1.4.0-01" is refused below. The last
  // row is the largest 64-bit unsigned number; one more is refused as overflow.
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"0.74.0", 0, 74, 0, "", ""},
      {"1.4.0-rc.1", 1, 4, 0, "rc.1", ""},
      {"1.4.0-0.3.7", 1, 4, 0, "0.3.7", ""},
      {"1.4.0-x-y-z.--", 1, 4, 0, "x-y-z.--", ""},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0+001", 1, 0, 0, "", "001"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    auto parsed = Version::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->major(), c.major);
    EXPECT_EQ(parsed->minor(), c.minor);
    EXPECT_EQ(parsed->patch(), c.patch);
    EXPECT_EQ(parsed->pre_release(), c.pre);
    EXPECT_EQ(parsed->build(), c.build);
    // Printing must give back the exact input, which catches a lost leading zero in the build part
    // or a dropped separator.
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

TEST(SemverParse, RefusesEverythingElse) {
  const char* cases[] = {
      "",
      "1",
      "1.4",
      "1.4.x",
      "v1.4.0",
      " 1.4.0",
      "1.4.0 ",
      "01.4.0",
      "1.04.0",
      "1.4.00",
      "1.4.0-",
      "1.4.0+",
      "1.4.0-01",
      "1.4.0-rc..1",
      "1.4.0-rc.",
      "1.4.0-r_c",
      "1.4.0+b..1",
      "1.4.0+b!",
      "1.4.0.1",
      "a.b.c",
      "1..0",
      "-1.0.0",
      "18446744073709551616.0.0",
      "1.4.0_rc",
  };
  for (const char* text : cases) {
    auto parsed = Version::parse(text);
    // The text is printed between quotes so that the empty case and the ones with outer spaces can
    // be recognised in a failure.
    EXPECT_FALSE(parsed.has_value()) << '"' << text << '"';
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message().empty());
    }
  }
}

TEST(SemverOrder, PrecedenceFollowsSemVerAndBuildOnlyBreaksTies) {
  // Strictly ascending by precedence (semver.org's example chain and more).
  const std::vector<const char*> ascending = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0-0",
      "2.0.0-1",      "2.0.0-9",       "2.0.0-10",         "2.0.0-a",
      "2.0.0",        "10.0.0",
  };
  // Neighbours are compared, so a new entry must be put at its exact place. Numeric identifiers
  // compare as numbers, which puts beta.2 before beta.11 and 2.0.0-9 before 2.0.0-10, and they
  // rank below alphanumeric ones, so 2.0.0-10 comes before 2.0.0-a.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const Version lo = v(ascending[i]);
    const Version hi = v(ascending[i + 1]);
    EXPECT_TRUE(compare_precedence(lo, hi) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_LT(lo, hi) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata: no precedence, but still a tie-break so the versions differ.
  struct Tie {
    const char* lower;
    const char* higher;
  };
  // Build identifiers also compare as numbers when numeric, so +2 is below +10. On equal value the
  // one with more leading zeros is higher, as with +1 and +01. In the last row the pre-release
  // decides first, so the build texts z and a have no say.
  const Tie ties[] = {
      {"1.0.0", "1.0.0+build"}, {"1.0.0+1", "1.0.0+2"},  {"1.0.0+2", "1.0.0+10"},     {"1.0.0+10", "1.0.0+a"},
      {"1.0.0+a", "1.0.0+a.1"}, {"1.0.0+1", "1.0.0+01"}, {"1.0.0-rc.1+z", "1.0.0+a"},
  };
  for (const Tie& t : ties) {
    const Version lo = v(t.lower);
    const Version hi = v(t.higher);
    EXPECT_LT(lo, hi) << t.lower << " < " << t.higher;
    EXPECT_NE(lo, hi);
  }
  EXPECT_TRUE(compare_precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
  EXPECT_EQ(v("1.0.0+a"), v("1.0.0+a"));
}

TEST(BridgeVersionIsSupported, OwnVersionMustReachTheMinimum) {
  struct Case {
    const char* own;
    const char* minimum;
    bool supported;
  };
  // The support check uses the full order, build metadata included: 1.4.0 does not reach a minimum
  // of 1.4.0+build. An own version that cannot be parsed is unsupported even against 0.0.0.
  const Case cases[] = {
      {"0.74.0", "0.74.0", true},
      {"0.74.0", "0.74.1", false},
      {"0.74.0", "0.73.9", true},
      {"0.74.0", "1.0.0", false},
      {"1.4.0", "1.4.0-rc.1", true},
      {"1.4.0-rc.1", "1.4.0", false},
      {"1.4.0-rc.2", "1.4.0-rc.10", false},
      {"1.4.0+build.2", "1.4.0+build.1", true},
      {"1.4.0", "1.4.0+build", false},
      {"not a version", "0.0.0", false},
      {"0.74", "0.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bridge_version_is_supported(c.own, v(c.minimum)), c.supported) << c.own << " against " << c.minimum;
  }
}

TEST(SameMinor, EqualMajorAndMinorOfTwoVersions) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Patch, pre-release and build play no part, so 0.74.0-rc.1 matches 0.74.9+b. The short text
  // 0.74 is no full version and matches nothing here, not even 0.74.0.
  const Case cases[] = {
      {"0.74.3", "0.74.0", true},  {"0.74.0-rc.1", "0.74.9+b", true}, {"0.75.0", "0.74.0", false},
      {"1.74.0", "0.74.0", false}, {"0.74", "0.74.0", false},         {"0.74.0", "banana", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_minor(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
