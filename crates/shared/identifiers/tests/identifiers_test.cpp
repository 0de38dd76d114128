/*
 * Checks Unicode trimming, the acceptance rules of the id types, and how ids behave in JSON, in
 * comparisons and in hash sets. Many expectations hold "ok" or the full error text, so the wording
 * of messages is pinned as well. Several tests also compare an accepted id with its input, because
 * validation must not rewrite the text.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include <veltranquist_identifiers/identifiers.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_json/record.hpp>

namespace vi = veltranquist_identifiers;

namespace {

// Gives "ok" or the full refusal message, so a single comparison covers both the verdict and the
// wording.
template <class T>
std::string err(std::string text) {
  auto r = T::try_new(std::move(text));
  return r ? std::string("ok") : r.error().message();
}

}  // namespace

TEST(Unicode, TrimDropsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    // Some literals in the table are split in two because a hex escape takes as many digits as
    // follow: "\xa0abc" would read 'a', 'b' and 'c' as part of the escape.
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" abc", "abc"},
      {"abc\t\r\n", "abc"},
      {"  ", ""},
      {"a b", "a b"},
      {"\u3000abc\u00a0", "abc"},
      {"abc\u2028", "abc"},
      {"\u00a0", ""},
      // A broken sequence is not white space, even where its bytes end like one.
      {"abc\xe2\x80", "abc\xe2\x80"},
      {"\xa0"
       "abc",
       "\xa0"
       "abc"},
      {"abc\x7f", "abc\x7f"},
  };
  // A lone A0 byte is invalid UTF-8, unlike U+00A0 written as C2 A0, so it stays. 7F stays as
  // well: it misses trim's quick return, but the walk does not count it as white space.
  for (const auto& c : cases) EXPECT_EQ(vi::unicode::trim(c.in), c.out) << c.in;
}

TEST(Identifiers, TrimmedAndPlainRules) {
  // Blank text counts as empty, Unicode blanks included, yet the blanks around " alpha " are kept:
  // they matter to the test for emptiness, not to the stored value.
  EXPECT_EQ(err<vi::PluginId>("   "), "PluginId cannot be empty");
  EXPECT_EQ(err<vi::PluginId>("\u00a0\t"), "PluginId cannot be empty");
  auto kept = vi::PluginId::try_new(" alpha ");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->as_str(), " alpha ");
  EXPECT_EQ(kept->debug(), "PluginId(\" alpha \")");
  EXPECT_EQ(err<vi::DeviceId>(""), "DeviceId cannot be empty");
  // A single space passes here, while PluginId refuses blank text.
  EXPECT_EQ(err<vi::DeviceId>(" "), "ok");
  EXPECT_EQ(err<vi::McpToolName>(""), "McpToolName cannot be empty");
  // Unchecked types accept the empty text.
  EXPECT_EQ(vi::ModelId("").as_str(), "");
  EXPECT_EQ(vi::MarketplaceId::from("").as_str(), "");
}

TEST(Identifiers, UserAndAgentNames) {
  struct Case {
    std::string text;
    std::string user;
    std::string agent;
  };
  // "UNSET" is refused by both types, but UserId quotes the word in lower case and AgentName
  // quotes it as given. " unset" fails as a UserId for its space, not as the sentinel, and is a
  // valid AgentName. U+0085 shows that the character rule reaches beyond ASCII.
  const Case cases[] = {
      {"UNSET", "UserId: 'unset' is a retired sentinel, not a user id",
       "AgentName: 'UNSET' is a reserved sentinel, not an agent name"},
      {"a b", "UserId: must not contain whitespace or control characters", "ok"},
      {" unset", "UserId: must not contain whitespace or control characters", "ok"},
      {"Unknown", "ok", "AgentName: 'Unknown' is a reserved sentinel, not an agent name"},
      {"", "UserId cannot be empty", "AgentName cannot be empty"},
      {"x\x7f", "UserId: must not contain whitespace or control characters", "ok"},
      {"a\u0085b", "UserId: must not contain whitespace or control characters", "ok"},
      {"u-1", "ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err<vi::UserId>(c.text), c.user) << c.text;
    EXPECT_EQ(err<vi::AgentName>(c.text), c.agent) << c.text;
  }
}

TEST(Identifiers, ContextIdForms) {
  // Hyphenated, in braces, as a URN with upper-case digits, and as bare digits; the id keeps
  // whichever form it was given.
  for (std::string t : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                        "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8"}) {
    auto id = vi::ContextId::try_new(t);
    ASSERT_TRUE(id) << t;
    EXPECT_EQ(id->as_str(), t);
  }
  auto bad = vi::ContextId::try_new("not-a-uuid");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, vi::IdValidationError::Kind::Uuid);
  EXPECT_TRUE(bad.error().message().starts_with("ContextId: "));
  // One digit short: the last group has 11 instead of 12.
  EXPECT_FALSE(vi::ContextId::try_new("67e55044-10b1-426f-9247-bb680e5fe0c"));
  // Braces and the URN prefix wrap only the hyphenated form.
  EXPECT_FALSE(vi::ContextId::try_new("{67e5504410b1426f9247bb680e5fe0c8}"));
  EXPECT_FALSE(vi::ContextId::try_new("urn:uuid:67e5504410b1426f9247bb680e5fe0c8"));
}

TEST(Identifiers, ClientSession) {
  // 128 is the longest length accepted. 129 and 0 share one message, as both fall outside the same
  // range.
  EXPECT_EQ(err<vi::ClientSessionId>(std::string(128, 'a')), "ok");
  EXPECT_EQ(err<vi::ClientSessionId>(std::string(129, 'a')), "ClientSessionId: must be 1 to 128 characters");
  EXPECT_EQ(err<vi::ClientSessionId>(""), "ClientSessionId: must be 1 to 128 characters");
  EXPECT_EQ(err<vi::ClientSessionId>("a b"), "ClientSessionId: must be printable ASCII with no whitespace");
}

TEST(Identifiers, ValidatedUrlTable) {
  struct Case {
    const char* text;
    const char* result;
  };
  // A file URL may leave the host empty, whatever the case of its scheme, but still needs some
  // text after "://". The port is checked only for being present after ':', so "abc" passes, and
  // more than one '@' is allowed before the host.
  const Case cases[] = {
      {"127.0.0.1:8080", "ValidatedUrl: must have a scheme (e.g., 'https://')"},
      {"://x", "ValidatedUrl: scheme cannot be empty"},
      {"1http://x", "ValidatedUrl: scheme must start with a letter"},
      {"ht_tp://x", "ValidatedUrl: scheme contains invalid characters"},
      {"https://", "ValidatedUrl: URL must have a host component"},
      {"https:///path", "ValidatedUrl: host cannot be empty"},
      {"file:///tmp/x", "ok"},
      {"FILE:///tmp/x", "ok"},
      {"file://", "ValidatedUrl: URL must have a host component"},
      {"https://user@", "ValidatedUrl: host cannot be empty"},
      {"https://a@b@127.0.0.1", "ok"},
      {"http://[::1", "ValidatedUrl: IPv6 address missing closing bracket"},
      {"http://[]:80", "ValidatedUrl: IPv6 address cannot be empty"},
      {"http://host:", "ValidatedUrl: port cannot be empty when ':' is present"},
      {"http://[::1]:", "ValidatedUrl: port cannot be empty when ':' is present"},
      {"http://[::1]", "ok"},
      {"http://host:abc", "ok"},
      {"HTTPS://GW.EXAMPLE/V1", "ok"},
      {"", "ValidatedUrl cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<vi::ValidatedUrl>(c.text), c.result) << c.text;
  // The upper-case scheme and host come back as given, not normalised.
  EXPECT_EQ(vi::ValidatedUrl::try_new("HTTPS://GW.EXAMPLE/V1")->as_str(), "HTTPS://GW.EXAMPLE/V1");
}

namespace rec {
// Covers a required, an optional and a defaulted field, and with them a checked id, an unchecked
// id and a checked id used as a map key.
struct Holder {
  vi::PluginId plugin;
  std::optional<vi::ModelId> model;
  std::map<vi::McpToolName, int> tools;
};
VQ_JSON_RECORD(Holder, req("plugin", &Holder::plugin), opt("model", &Holder::model), def("tools", &Holder::tools))
}  // namespace rec

TEST(Identifiers, JsonReadingChecks) {
  namespace vj = veltranquist_json;
  auto bad = vj::from_str<rec::Holder>(R"({"plugin":""})");
  ASSERT_FALSE(bad);
  // Column 12 is the closing quote of the empty value: the brace, key and colon take ten
  // characters, and the two quotes are 11 and 12.
  EXPECT_EQ(bad.error().message(), "PluginId cannot be empty at line 1 column 12");
  auto ok = vj::from_str<rec::Holder>(R"({"plugin":"p","model":"","tools":{"b":1,"a":2}})");
  ASSERT_TRUE(ok) << ok.error().message();
  // An empty string is a present value, not an absent one, and ModelId accepts it.
  EXPECT_EQ(ok->model->as_str(), "");
  // std::map orders its keys, so "b","a" is written back as "a","b".
  EXPECT_EQ(vj::to_string(*ok), R"({"plugin":"p","model":"","tools":{"a":2,"b":1}})");
  auto badkey = vj::from_str<rec::Holder>(R"({"plugin":"p","tools":{" ":1}})");
  ASSERT_FALSE(badkey);
  // Map keys pass through the id check just as values do, and a blank key is refused as empty.
  EXPECT_TRUE(badkey.error().text.starts_with("McpToolName cannot be empty"));
  auto wrongtype = vj::from_str<rec::Holder>(R"({"plugin":3})");
  ASSERT_FALSE(wrongtype);
  // text leaves out the position that message() adds, so it can be compared whole.
  EXPECT_EQ(wrongtype.error().text, "invalid type: integer `3`, expected a string");
}

TEST(Identifiers, EqualityOrderHash) {
  auto a = *vi::SkillId::try_new("a");
  auto b = *vi::SkillId::try_new("b");
  EXPECT_LT(a, b);
  EXPECT_EQ(a, *vi::SkillId::try_new("a"));
  // The second a must hash and compare equal to the first, which leaves two elements.
  std::unordered_set<vi::SkillId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}
