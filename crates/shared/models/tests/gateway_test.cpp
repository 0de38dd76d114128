/*
 * Exercises JSON reading and writing of the gateway's answer and request records, and of the
 * update policy enum. Most tests read a literal, check the fields, then write the value back and
 * compare exact text, so key order and the treatment of absent fields are pinned as well. Failures
 * go through error_of, which turns a read into its message, or into an empty string when it
 * succeeds.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/bridge/gateway.hpp>
#include <veltranquist_models/bridge/update_policy.hpp>

#include "read_error.hpp"

namespace gw = veltranquist_models::bridge::gateway;
namespace up = veltranquist_models::bridge::update_policy;
namespace vj = veltranquist_json;

// The input gives plan twice, first as an object and then as "pro". The later value wins, so extra
// holds two entries, plan and zone. They are written after roles in key order, although zone came
// first in the input.
TEST(WhoamiResponse, KeepsUnknownKeysAfterRolesInKeyOrder) {
  auto r = vj::from_str<gw::WhoamiResponse>(
      R"({"zone":"eu","plan":{"tier":"team"},"user_id":"u-1","roles":["admin"],"plan":"pro"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->user_id->as_str(), "u-1");
  EXPECT_EQ(r->roles, std::vector<std::string>{"admin"});
  ASSERT_EQ(r->extra.size(), 2u);
  EXPECT_FALSE(r->extra.contains("user_id"));
  EXPECT_EQ(vj::to_string_pretty(*r), R"({
  "user_id": "u-1",
  "roles": [
    "admin"
  ],
  "plan": "pro",
  "zone": "eu"
})");
}

TEST(WhoamiResponse, EmptyAnswerAndRoundTrip) {
  auto empty = vj::from_str<gw::WhoamiResponse>("{}");
  ASSERT_TRUE(empty);
  // An absent optional field is left out of the output, while roles is written even when it is
  // empty.
  EXPECT_EQ(vj::to_string(*empty), R"({"roles":[]})");

  // The keys stand in the order the writer uses, with the unknown x last, so the compact output
  // can be compared with the input itself.
  const char* full =
      R"({"user_id":"u","tenant_id":"t","email":"a@b.c","display_name":"A","provider":"okta","roles":["r"],"x":[1,null]})";
  auto r = vj::from_str<gw::WhoamiResponse>(full);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(vj::to_string(*r), full);
  auto back = vj::from_str<gw::WhoamiResponse>(vj::to_string_pretty(*r));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *r);
}

TEST(GatewayRecords, ReadingRules) {
  struct Case {
    std::string error;  // actual message; empty means success
    std::string want_start;
  };
  // The reads happen while this array is built; the loop below only compares strings. The last
  // size is 2^64-1, the largest u64, and must be accepted, while -1 is refused.
  const Case cases[] = {
      {error_of<gw::WhoamiResponse>(R"({"user_id":"has space"})"), "UserId"},
      {error_of<gw::WhoamiResponse>(R"({"user_id":"unset"})"), "UserId"},
      {error_of<gw::WhoamiResponse>(R"({"tenant_id":" "})"), "TenantId cannot be empty"},
      {error_of<gw::WhoamiResponse>(R"({"roles":null})"), "invalid type: null, expected a sequence"},
      {error_of<gw::WhoamiResponse>(R"({"email":"a","email":"a"})"), "duplicate field `email`"},
      {error_of<gw::WhoamiResponse>(R"({"user_id":null,"email":null})"), ""},
      {error_of<gw::WhoamiResponse>(R"({} x)"), "trailing characters"},
      {error_of<gw::SelfEnrollResponse>(R"({"device_id":"d","credential":"c"})"), "missing field `consumer_id`"},
      {error_of<gw::SelfEnrollResponse>(R"({"device_id":"","consumer_id":"u","credential":"c"})"),
       "DeviceId cannot be empty"},
      {error_of<gw::SelfEnrollResponse>(R"({"device_id":"d","consumer_id":"u","credential":"c","x":1})"), ""},
      {error_of<gw::DevicePatResponse>(R"({"token":"t"})"), "missing field `pat`"},
      {error_of<gw::DevicePatResponse>(R"({"pat":"t"}  )"), ""},
      {error_of<gw::ReleaseManifest>(R"({"version":"1.2.3","sha256":"abc"})"), "missing field `size`"},
      {error_of<gw::ReleaseManifest>(R"({"version":"1.2.3","sha256":"abc","size":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {error_of<gw::ReleaseManifest>(R"({"version":"1.2.3","sha256":"not-hex","size":18446744073709551615})"), ""},
  };
  for (const auto& c : cases) {
    // Every string starts with an empty prefix, so a case that must succeed needs an exact
    // comparison. The other cases match a prefix, which leaves the position at the end of the
    // message unchecked.
    if (c.want_start.empty()) {
      EXPECT_EQ(c.error, "");
    } else {
      EXPECT_TRUE(c.error.starts_with(c.want_start)) << c.error << " / " << c.want_start;
    }
  }
}

TEST(GatewayRecords, ReleaseAndEnrolment) {
  auto rel = vj::from_str<gw::ReleaseManifest>(R"({"version":"2.0.0","sha256":"ab","size":42})");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->size, 42u);
  EXPECT_FALSE(rel->notes_url);

  auto enrol = vj::from_str<gw::SelfEnrollResponse>(R"({"device_id":"d-1","consumer_id":"u-1","credential":"s"})");
  ASSERT_TRUE(enrol);
  EXPECT_EQ(enrol->device_id.as_str(), "d-1");
  EXPECT_EQ(enrol->consumer_id.as_str(), "u-1");

  EXPECT_EQ(vj::to_string(gw::SelfEnrollRequest{"fp:01", "Work Mac"}), R"({"fingerprint":"fp:01","label":"Work Mac"})");
}

TEST(AutoUpdatePolicy, TextsAndNames) {
  EXPECT_EQ(*vj::from_str<up::AutoUpdatePolicy>(R"("disabled")"), up::AutoUpdatePolicy::Disabled);
  EXPECT_EQ(*vj::from_str<up::AutoUpdatePolicy>(R"("staged")"), up::AutoUpdatePolicy::Staged);
  // Names are case-sensitive. The column is that of the closing quote: six letters and two quotes
  // make 8.
  EXPECT_EQ(error_of<up::AutoUpdatePolicy>(R"("Staged")"),
            "unknown variant `Staged`, expected `disabled` or `staged` at line 1 column 8");
  EXPECT_EQ(vj::to_string(up::AutoUpdatePolicy::Disabled), R"("disabled")");
  EXPECT_EQ(std::string(up::debug_name(up::AutoUpdatePolicy::Staged)) + " (delivered by the gateway)",
            "Staged (delivered by the gateway)");
}
