/*
 * Checks the identifier types without JSON: digest validation, the unchecked signature text, the
 * tool policy names and the lookup of a policy for a tool. The lookup rules are run as one shared
 * table over several map types, because policy_for_tool accepts maps with different keys and
 * comparators.
 */
#include <veltranquist_models/bridge/ids.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_set>

namespace {

using namespace veltranquist_models::bridge::ids;

// Length is tested before content, so a text of the wrong length gets the length message whatever
// its characters are. Upper-case hex is refused, not converted.
TEST(Sha256Digest, ChecksLengthThenLowerCaseHex) {
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const std::string hex64(64, 'a');
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", std::nullopt},
      {std::string(63, 'a'), "Sha256Digest: expected 64 hex chars, got 63"},
      {std::string(65, '0'), "Sha256Digest: expected 64 hex chars, got 65"},
      {"", "Sha256Digest: expected 64 hex chars, got 0"},
      {"A" + std::string(63, 'a'), "Sha256Digest: expected lowercase hex characters"},
      {std::string(63, 'a') + "g", "Sha256Digest: expected lowercase hex characters"},
      {std::string(63, 'a') + " ", "Sha256Digest: expected lowercase hex characters"},
      // 64 characters of two bytes each: the length counts bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "Sha256Digest: expected 64 hex chars, got 128"},
  };
  for (const Case& c : cases) {
    auto digest = Sha256Digest::try_new(c.text);
    if (!c.error) {
      ASSERT_TRUE(digest.has_value()) << digest.error().message();
      EXPECT_EQ(digest->as_str(), c.text);
    } else {
      ASSERT_FALSE(digest.has_value()) << c.text;
      EXPECT_EQ(digest.error().message(), *c.error);
      // The error names the type that refused the text in a field of its own, so callers need not
      // take it from the message.
      EXPECT_EQ(digest.error().id_type, "Sha256Digest");
    }
  }
}

TEST(Sha256Digest, EqualsOrdersAndHashesByText) {
  auto a = Sha256Digest::try_new(std::string(64, 'a')).value();
  auto b = Sha256Digest::try_new(std::string(64, 'b')).value();
  EXPECT_LT(a, b);
  EXPECT_EQ(a, Sha256Digest::try_new(std::string(64, 'a')).value());
  // The set takes a twice and must keep one copy, which needs a hash that agrees with equality.
  std::unordered_set<Sha256Digest> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ManifestSignature, KeepsAnyTextUnchecked) {
  EXPECT_EQ(ManifestSignature("not base64 at all!").as_str(), "not base64 at all!");
  EXPECT_EQ(ManifestSignature("").as_str(), "");
}

TEST(ToolPolicy, ReadsOnlyTheExactTextForms) {
  struct Case {
    const char* text;
    std::optional<ToolPolicy> policy;
  };
  const Case cases[] = {
      {"allow", ToolPolicy::allow}, {"deny", ToolPolicy::deny}, {"prompt", ToolPolicy::prompt},
      {"Allow", std::nullopt},      {"DENY", std::nullopt},     {" prompt", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_tool_policy(c.text);
    if (c.policy) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.policy);
      EXPECT_EQ(as_str(*parsed), c.text);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      // The message carries no line or column here, since the text is parsed directly and not
      // through the JSON reader.
      EXPECT_EQ(parsed.error().message(),
                std::string("unknown variant `") + c.text + "`, expected one of `allow`, `deny`, `prompt`");
    }
  }
}

// A key type with `as_str`, standing for an identifier type such as a tool name.
struct ToolName {
  std::string text;
  // The lookup needs the key's text through this method, because the key is not itself a string.
  const std::string& as_str() const { return text; }
  // std::map sorts and finds its keys with this comparison, so it has to order by the whole text.
  friend bool operator<(const ToolName& a, const ToolName& b) { return a.text < b.text; }
};

template <class Map>
void expect_star_and_exact_rules(const char* label) {
  // The same table runs for several map types; the label shows in a failure which of them was in
  // use.
  SCOPED_TRACE(label);
  struct Case {
    Map map;
    const char* tool;
    std::optional<ToolPolicy> expected;
  };
  const Map star_deny_x_allow{{{"*"}, ToolPolicy::deny}, {{"x"}, ToolPolicy::allow}};
  const Map only_prompt{{{"x"}, ToolPolicy::prompt}};
  // An exact entry wins over "*", and "*" answers for names without one. With "x" allowed and "*"
  // denied, "X" and " x" are denied because they are not the same key. Asking for "*" itself gives
  // the star entry or nothing, never some other tool's policy.
  const Case cases[] = {
      {star_deny_x_allow, "x", ToolPolicy::allow},
      {star_deny_x_allow, "X", ToolPolicy::deny},
      {star_deny_x_allow, " x", ToolPolicy::deny},
      {star_deny_x_allow, "other", ToolPolicy::deny},
      {star_deny_x_allow, "*", ToolPolicy::deny},
      {only_prompt, "x", ToolPolicy::prompt},
      {only_prompt, "y", std::nullopt},
      {only_prompt, "*", std::nullopt},
      {Map{}, "x", std::nullopt},
      {Map{}, "*", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(policy_for_tool(c.map, c.tool), c.expected) << c.tool;
}

TEST(PolicyForTool, ExactEntryWinsOverStarWithoutCaseFolding) {
  expect_star_and_exact_rules<std::map<std::string, ToolPolicy>>("plain map");
  // std::less<> lets a map be searched with a text that is not a std::string, which the plain map
  // above cannot do.
  expect_star_and_exact_rules<std::map<std::string, ToolPolicy, std::less<>>>("transparent map");
  expect_star_and_exact_rules<std::map<ToolName, ToolPolicy>>("identifier keys");
}

TEST(PolicyForTool, NoMapMeansNoPolicyAtAll) {
  const std::optional<std::map<std::string, ToolPolicy>> none;
  EXPECT_EQ(policy_for_tool(none, "*"), std::nullopt);
  EXPECT_EQ(policy_for_tool(none, "x"), std::nullopt);
  // The braces stand for the optional, the map inside it and its one entry.
  const std::optional<std::map<std::string, ToolPolicy>> star{{{"*", ToolPolicy::prompt}}};
  EXPECT_EQ(policy_for_tool(star, "anything"), ToolPolicy::prompt);
}

}  // namespace
