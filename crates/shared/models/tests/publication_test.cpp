/*
 * Checks how a publication reference is read from JSON and written back. The ref helper builds
 * texts that differ from a good one in the generation or the digest, and a table pairs them with
 * the start of the expected error. Two further tests cover the written form, which has a fixed
 * member order, and a null read into an optional. The digest constant is shared by the tests as a
 * well-formed value of 64 lowercase hex characters.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/bridge/manifest/entries/publication.hpp>

namespace en = veltranquist_models::bridge::manifest::entries;
namespace vj = veltranquist_json;

namespace {
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The generation is pasted in as raw JSON, so a caller passes "\"3\"" for a string or "null" for a
// null. The digest is placed between quotes here, so it is passed bare.
std::string ref(const std::string& generation, const std::string& digest = kDigest) {
  return R"({"publication_id":"pub","resource_id":"res","revision_id":"rev","generation":)" + generation +
         R"(,"bundle_digest":")" + digest + "\"}";
}
}  // namespace

TEST(ManagedPublicationRef, ReadingRules) {
  struct Case {
    std::string text;
    std::string error_start;  // empty: the read succeeds
  };
  const Case cases[] = {
      {ref("7"), ""},
      {ref("-9223372036854775808"), ""},
      {ref("9223372036854775807"), ""},
      {ref("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {ref("1.5"), "invalid type: floating point `1.5`, expected i64"},
      {ref("\"3\""), "invalid type: string \"3\", expected i64"},
      {ref("null"), "invalid type: null, expected i64"},
      {ref("1", std::string(64, 'F')), "Sha256Digest: expected lowercase hex characters"},
      {ref("1", "abc"), "Sha256Digest: expected 64 hex chars, got 3"},
      {R"({"publication_id":"","resource_id":"","revision_id":"","generation":0,"bundle_digest":")" + kDigest + "\"}",
       ""},
      {R"({"publication_id":"p","resource_id":"r","revision_id":"v","bundle_digest":")" + kDigest + "\"}",
       "missing field `generation`"},
      {R"({"generation":1})", "missing field `publication_id`"},
      {R"({"publication_id":"p","publication_id":"p"})", "duplicate field `publication_id`"},
      {"null", "invalid type: null, expected struct ManagedPublicationRef"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<en::ManagedPublicationRef>(c.text);
    // Errors are compared by their start, so text after the expected part does not matter. The
    // ASSERT leaves the whole test at the first bad text that reads, because error() may not be
    // asked of a success.
    if (c.error_start.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << c.text << " -> " << r.error().message();
    }
  }
}

TEST(ManagedPublicationRef, WritesCompactInDeclarationOrder) {
  // The members are deliberately out of order: the reader accepts them by name, and the text
  // written below starts with publication_id again.
  const std::string text = R"({"revision_id":"rev","bundle_digest":")" + kDigest +
                           R"(","generation":-42,"resource_id":"res","publication_id":"pub"})";
  auto r = vj::from_str<en::ManagedPublicationRef>(text);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->generation, -42);
  const std::string written = vj::to_string(*r);
  EXPECT_EQ(written, R"({"publication_id":"pub","resource_id":"res","revision_id":"rev","generation":-42,)"
                     R"("bundle_digest":")" +
                         kDigest + "\"}");
  auto back = vj::from_str<en::ManagedPublicationRef>(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
}

TEST(ManagedPublicationRef, NullPublicationMeansNone) {
  auto r = vj::from_str<std::optional<en::ManagedPublicationRef>>("null");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}
