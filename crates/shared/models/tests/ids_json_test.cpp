/*
 * Covers the JSON side of the identifier types: a valid text is written back unchanged, and a
 * validation failure becomes a read error with the position added to the type's own message.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/bridge/ids.hpp>
#include <veltranquist_models/bridge/manifest_version.hpp>

#include "read_error.hpp"

namespace ids = veltranquist_models::bridge::ids;
namespace mv = veltranquist_models::bridge::manifest_version;
namespace vj = veltranquist_json;

TEST(IdsJson, Sha256Digest) {
  const std::string d(64, 'e');
  auto r = vj::from_str<ids::Sha256Digest>("\"" + d + "\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(vj::to_string(*r), "\"" + d + "\"");
  EXPECT_EQ(error_of<ids::Sha256Digest>(R"("ab")"), "Sha256Digest: expected 64 hex chars, got 2 at line 1 column 4");
  // The JSON type is checked before the digest rules, so a number gives a type error and not a
  // length error.
  EXPECT_EQ(error_of<ids::Sha256Digest>("1"), "invalid type: integer `1`, expected a string at line 1 column 1");
}

TEST(IdsJson, ToolPolicy) {
  auto r = vj::from_str<std::vector<ids::ToolPolicy>>(R"(["allow","deny",{"prompt":null}])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(vj::to_string(*r), R"(["allow","deny","prompt"])");
  EXPECT_EQ(error_of<ids::ToolPolicy>(R"("Allow")"),
            "unknown variant `Allow`, expected one of `allow`, `deny`, `prompt` at line 1 column 7");
  EXPECT_EQ(error_of<ids::ToolPolicy>("true"),
            "invalid type: boolean `true`, expected enum ToolPolicy at line 1 column 4");
}

TEST(IdsJson, ManifestVersionKeepsItsText) {
  // The +01:00 offset must survive the round trip, so the text is kept as given and not rewritten
  // in UTC.
  auto r = vj::from_str<mv::ManifestVersion>(R"("2026-01-02T03:04:05+01:00-deadbeef")");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(vj::to_string(*r), R"("2026-01-02T03:04:05+01:00-deadbeef")");
  // The suffix xyz12345 has the required 8 characters but is not hex; the one message covers both
  // rules.
  EXPECT_EQ(
      error_of<mv::ManifestVersion>(R"("2026-01-02T03:04:05Z-xyz12345")"),
      "manifest version suffix must be hex with at least 8 chars: 2026-01-02T03:04:05Z-xyz12345 at line 1 column 31");
}
