/*
 * Reads RFC 3339 texts into UtcDateTime and checks the UTC text written back. The offset is
 * applied while reading and is not kept, so two spellings of one instant give the same output. A
 * value that could not be written with a four-digit year is refused at the start, not when it is
 * stored.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/datetime.hpp>

namespace vj = veltranquist_json;
using veltranquist_models::UtcDateTime;

TEST(UtcDateTime, ReadsAnyOffsetWritesUtc) {
  struct Case {
    std::string in, out;
  };
  // 10:00 at +02:30 becomes 07:30Z, and 23:30 at -01:00 crosses into the next year. Fractions are
  // written with three, six or nine digits: .5 becomes .500, .000250 keeps six, and a zero
  // fraction disappears.
  const Case cases[] = {
      {R"("2025-03-01T10:00:00Z")", R"("2025-03-01T10:00:00Z")"},
      {R"("2025-03-01T10:00:00+02:30")", R"("2025-03-01T07:30:00Z")"},
      {R"("2025-03-01T01:00:00-03:00")", R"("2025-03-01T04:00:00Z")"},
      {R"("2024-12-31T23:30:00-01:00")", R"("2025-01-01T00:30:00Z")"},
      {R"("2025-03-01T10:00:00.5Z")", R"("2025-03-01T10:00:00.500Z")"},
      {R"("2025-03-01T10:00:00.000250Z")", R"("2025-03-01T10:00:00.000250Z")"},
      {R"("2025-03-01T10:00:00.123456789Z")", R"("2025-03-01T10:00:00.123456789Z")"},
      {R"("2025-03-01T10:00:00.000Z")", R"("2025-03-01T10:00:00Z")"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<UtcDateTime>(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(vj::to_string(*r), c.out) << c.in;
  }
}

TEST(UtcDateTime, RefusesOtherTexts) {
  for (std::string bad : {R"("2025-03-01")", R"("2025-03-01T10:00:00")", R"("yesterday")", "5", "null"})
    EXPECT_FALSE(vj::from_str<UtcDateTime>(bad)) << bad;
}

// What is read must be writable as RFC 3339 in UTC, or the record that holds it
// cannot be read back once stored.
TEST(UtcDateTime, RefusesAnOffsetThatMovesTheInstantOutOfFourDigitYears) {
  // In UTC the first would be 04:59:59 on 1 January 10000, and the second one minute before year
  // 0.
  for (std::string bad : {R"("9999-12-31T23:59:59-05:00")", R"("0000-01-01T00:00:00+00:01")"}) {
    auto r = vj::from_str<UtcDateTime>(bad);
    ASSERT_FALSE(r) << bad << " read as " << vj::to_string(*r);
    EXPECT_NE(r.error().message().find("out of range"), std::string::npos) << r.error().message();
  }
  // Here the offset moves the instant inwards or not at all, as 23:59:59.999999999+05:00 becomes
  // 18:59:59.999999999Z.
  for (std::string edge : {R"("9999-12-31T23:59:59Z")", R"("9999-12-31T23:59:59.999999999+05:00")",
                           R"("0000-01-01T00:00:00Z")", R"("0000-01-01T00:00:00-00:01")"}) {
    auto r = vj::from_str<UtcDateTime>(edge);
    ASSERT_TRUE(r) << edge << ": " << r.error().message();
    auto back = vj::from_str<UtcDateTime>(vj::to_string(*r));
    ASSERT_TRUE(back) << vj::to_string(*r) << ": " << back.error().message();
    EXPECT_EQ(*back, *r);
  }
}
