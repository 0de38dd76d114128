/*
 * Checks how claims are read from a JWT's payload without verifying the token, and how a display
 * label is made from them. The tests build a token with token_with or join its segments by hand,
 * then pass it to decode_unverified. An unusable token gives nullopt instead of an error, so the
 * tests of good tokens assert that there is a value before they read its fields. The label comes
 * from display_label on the decoded claims.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <veltranquist_bridge/auth/jwt.hpp>
#include <veltranquist_bridge/base64.hpp>

namespace jwt = veltranquist_bridge::auth::jwt;
namespace b64 = veltranquist_bridge::base64;

namespace {

// The first and last segments are fixed text, so cases built here differ only in their payload.
std::string token_with(std::string_view payload_json) {
  return "eyJhbGciOiJub25lIn0." + b64::encode_url_no_pad(payload_json) + ".c2ln";
}

}  // namespace

TEST(JwtDecode, TokensThatGiveNoClaims) {
  struct Case {
    const char* name;
    std::string token;
  };
  // One bad claim rejects the whole token: a string exp is refused although the sub beside it is
  // fine. In the padded row, 11 bytes of JSON encode to 15 symbols and one '=', which the decoder
  // does not accept.
  const Case cases[] = {
      {"opaque token", "vqp_opaque_secret"},
      {"empty text", ""},
      {"exp as string", token_with(R"({"sub":"u1","exp":"1700000000"})")},
      {"negative exp", token_with(R"({"exp":-1})")},
      {"padded payload", "h." + b64::encode_standard(R"({"sub":"u"})") + ".s"},
      {"standard alphabet symbol", "h." + b64::encode_url_no_pad(R"({"email":"a?>"})") + "+/.s"},
      {"payload not JSON", "h." + b64::encode_url_no_pad("not json") + ".s"},
      {"payload a string", token_with(R"("sub")")},
      {"sub fails its check", token_with(R"({"sub":"has space"})")},
      {"empty tenant", token_with(R"({"tenant_id":""})")},
      {"email a number", token_with(R"({"email":5})")},
      {"duplicate claim", token_with(R"({"sub":"a","sub":"b"})")},
      {"empty payload segment", "header..sig"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jwt::decode_unverified(c.token), std::nullopt) << c.name;
  }
}

TEST(JwtDecode, ReadsClaimsAndIgnoresTheRest) {
  auto id = jwt::decode_unverified(
      token_with(R"({"email":"a@b.example","sub":"user-1","tenant_id":"t-9","exp":1700000000,"iss":"x","roles":[1]})"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->email, "a@b.example");
  EXPECT_EQ(id->sub->as_str(), "user-1");
  EXPECT_EQ(id->tenant_id->as_str(), "t-9");
  EXPECT_EQ(id->exp, 1700000000u);
}

TEST(JwtDecode, SegmentCountsBeyondThePayloadDoNotMatter) {
  auto payload = b64::encode_url_no_pad(R"({"sub":"u2"})");
  // Two, three and five segments decode alike, and a first segment of "h" shows that the header
  // need not be valid JSON.
  for (const std::string& token : {"h." + payload, "h." + payload + ".s", "h." + payload + ".s.extra.more"}) {
    auto id = jwt::decode_unverified(token);
    ASSERT_TRUE(id) << token;
    EXPECT_EQ(id->sub->as_str(), "u2");
  }
}

TEST(JwtDecode, OnlySubDecodesWithOtherClaimsAbsent) {
  auto id = jwt::decode_unverified(token_with(R"({"sub":"only-sub"})"));
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->email);
  EXPECT_FALSE(id->tenant_id);
  EXPECT_FALSE(id->exp);
  EXPECT_EQ(id->display_label(), "only-sub");
}

TEST(JwtDisplayLabel, Table) {
  struct Case {
    const char* payload;
    std::optional<std::string> label;
  };
  // Email and sub together give "email (sub)", either one alone stands by itself, and a null email
  // counts as absent. Tenant and exp never make a label.
  const Case cases[] = {
      {R"({"email":"e@x.example","sub":"u1"})", "e@x.example (u1)"},
      {R"({"email":"e@x.example"})", "e@x.example"},
      {R"({"sub":"u1"})", "u1"},
      {R"({"tenant_id":"t","exp":3})", std::nullopt},
      {R"({"email":null,"sub":"u1"})", "u1"},
  };
  for (const auto& c : cases) {
    auto id = jwt::decode_unverified(token_with(c.payload));
    ASSERT_TRUE(id) << c.payload;
    EXPECT_EQ(id->display_label(), c.label) << c.payload;
  }
}
