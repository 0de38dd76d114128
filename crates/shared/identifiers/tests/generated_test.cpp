/*
 * Checks ids that the library makes or extracts: random session and installation ids, conversation
 * ids built from a hash, and client session ids found in metadata text. Random ids are checked by
 * shape or length, hashed ones against fixed results, and extraction by a table.
 */
#include <gtest/gtest.h>

#include <regex>

#include <veltranquist_identifiers/identifiers.hpp>

namespace vi = veltranquist_identifiers;

TEST(GeneratedIds, SessionAndInstallation) {
  auto a = vi::SessionId::generate(), b = vi::SessionId::generate();
  EXPECT_NE(a, b);
  // The 4 opening the third group is the UUID version; [89ab] opening the fourth is its variant.
  std::regex v4("sess_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.as_str(), v4)) << a.as_str();
  EXPECT_EQ(vi::ConsumerInstallationId::generate().as_str().size(), 36u);
}

TEST(GeneratedIds, ConversationHash) {
  namespace gh = vi::gateway_hash;
  // A missing first argument must hash like an empty one.
  auto none = gh::conversation_prefix_hash(std::nullopt, "user", "hi");
  EXPECT_EQ(none, gh::conversation_prefix_hash("", "user", "hi"));
  // The fixed text pins the hash: changing the algorithm would give the same conversation another
  // id.
  EXPECT_EQ(vi::GatewayConversationId::from_prefix_hash(none).as_str(), "ctx_6c31bf549734c14c");
  EXPECT_EQ(
      vi::GatewayConversationId::from_prefix_hash(gh::conversation_prefix_hash("be brief", "user", "hi")).as_str(),
      "ctx_a8cb87526db32099");
  // Zero-padded to 16 hex digits, so 0x1234 gets twelve leading zeros.
  EXPECT_EQ(vi::GatewayConversationId::from_prefix_hash(0x1234).as_str(), "ctx_0000000000001234");
}

TEST(GeneratedIds, ClientSessionFromMetadata) {
  const std::string lower = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string text;
    std::string expect;  // the id, "none", or the start of the error message
  };
  const Case cases[] = {
      {R"({"session_id":"67E55044-10B1-426F-9247-BB680E5FE0C8"})", lower},
      {"  {\"session_id\": \"  " + lower + " \", \"other\": 1}  ", lower},
      {"user_abc_account_x_session_67e5504410b1426f9247bb680e5fe0c8", lower},
      {"user_session_{" + lower + "}", lower},
      {"user_abc", "none"},
      {"{}", "ClientSessionId: missing field `session_id`"},
      {"{", "ClientSessionId: EOF while parsing"},
      {R"({"session_id":5})", "ClientSessionId: invalid type"},
      {"user_session_abc", "ClientSessionId: invalid"},
  };
  for (const auto& c : cases) {
    auto r = vi::ClientSessionId::from_metadata_user_id(c.text);
    // Three outcomes are told apart: an error, success without an id, and an id. r must be tested
    // before *r is looked at.
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with(c.expect)) << c.text << " -> " << r.error().message();
    } else if (!*r) {
      EXPECT_EQ("none", c.expect) << c.text;
    } else {
      EXPECT_EQ((*r)->as_str(), c.expect) << c.text;
    }
  }
}
