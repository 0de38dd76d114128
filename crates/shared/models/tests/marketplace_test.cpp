/*
 * Checks how marketplace manifests are read from JSON and how their external plugins and sources
 * are written back. Reading is strict about required keys, duplicates and types, yet skips unknown
 * keys and leaves source details unjudged. Writing uses a fixed key order whatever the input order
 * was, and omits optional values that are unset. Expected output is compared as exact text, so a
 * change in key order or spacing fails these tests.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/bridge/manifest/marketplace.hpp>

namespace mf = veltranquist_models::bridge::manifest;
namespace ex = veltranquist_models::bridge::manifest::external;
namespace vj = veltranquist_json;

namespace {
// The base object stays open until the closing brace is appended, so extra must be bare members
// without a leading comma. Nothing prevents repeating a base key, which is how the duplicate `id`
// case is made.
std::string market(const std::string& extra) {
  return R"({"id":"m1","name":"Main","plugin_ids":["p1"])" + (extra.empty() ? "" : "," + extra) + "}";
}
// Wraps one plugin object in a one-element list, so its errors are met while reading a whole
// manifest.
std::string with_plugin(const std::string& plugin) { return market(R"("external_plugins":[)" + plugin + "]"); }
}  // namespace

// Absent lists read as empty and absent tool sections as unset. An empty id is accepted here,
// unlike a blank plugin id, which the next test sees refused.
TEST(ManifestMarketplace, Defaults) {
  auto r = vj::from_str<mf::ManifestMarketplace>(R"({"id":"","name":"Main","plugin_ids":[]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id.as_str(), "");
  EXPECT_TRUE(r->plugin_ids.empty());
  EXPECT_TRUE(r->allow_cross_marketplace_dependencies_on.empty());
  EXPECT_TRUE(r->external_marketplaces.empty());
  EXPECT_TRUE(r->external_plugins.empty());
  EXPECT_FALSE(r->claude_code);
  EXPECT_FALSE(r->opencode);
}

TEST(ManifestMarketplace, ReadingRules) {
  struct Case {
    std::string text;
    std::string error_start;  // empty: the read succeeds
  };
  // The budget must fit 32 unsigned bits: 4294967295 is read, while one more or -1 is refused.
  // Null stands for absence in `claude_code` and `opencode`, but not in a list such as
  // `allow_cross_marketplace_dependencies_on`, which may be left out yet not be null. A wrong
  // `skills` shape gets one general message, whether the fault is the value itself or one element
  // of its list.
  const Case cases[] = {
      {R"({"id":"m","name":"n"})", "missing field `plugin_ids`"},
      {R"({"plugin_ids":[]})", "missing field `id`"},
      {R"({"id":"m","plugin_ids":[]})", "missing field `name`"},
      {market(R"("id":"again")"), "duplicate field `id`"},
      {R"({"id":"m","name":"n","plugin_ids":[" "]})", "PluginId cannot be empty"},
      {market(R"("external_marketplaces":[{"name":"x"}])"), "missing field `source`"},
      {market(R"("external_marketplaces":[{"source":{"source":"github"}}])"), "missing field `name`"},
      {market(R"("external_marketplaces":[{"name":"x","source":{"repo":"a/b"}}])"), "missing field `source`"},
      {with_plugin(R"({"name":"x","source":{"url":"u"}})"), "missing field `source`"},
      {with_plugin(R"({"source":{"source":"git"}})"), "missing field `name`"},
      {market(R"("claude_code":{"skill_listing_budget_chars":-1})"), "invalid value: integer `-1`, expected u32"},
      {market(R"("claude_code":{"skill_listing_budget_chars":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {market(R"("claude_code":{"skill_listing_budget_chars":4294967295})"), ""},
      {market(R"("allow_cross_marketplace_dependencies_on":null)"), "invalid type: null, expected a sequence"},
      {market(R"("claude_code":null,"opencode":null,"future":{"x":1})"), ""},
      {with_plugin(R"({"name":"x","source":{"source":"git"},"skills":5})"),
       "data did not match any variant of untagged enum ExternalPluginSkills"},
      {with_plugin(R"({"name":"x","source":{"source":"git"},"skills":["a",5]})"),
       "data did not match any variant of untagged enum ExternalPluginSkills"},
      {with_plugin(R"({"name":"x","source":{"source":"git"},"skills":{"a":"b"}})"),
       "data did not match any variant of untagged enum ExternalPluginSkills"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<mf::ManifestMarketplace>(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      // Only the start is compared, so whatever follows it in the message is left open.
      EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << c.text << " -> " << r.error().message();
    }
  }
}

// A budget of 0 is a real value and must not merge with an unset one. Likewise an empty
// `claude_code` object is present with no budget, which differs from a missing section.
TEST(ManifestMarketplace, ClaudeCodeBudget) {
  auto zero = vj::from_str<mf::ManifestMarketplace>(market(R"("claude_code":{"skill_listing_budget_chars":0})"));
  ASSERT_TRUE(zero) << zero.error().message();
  ASSERT_TRUE(zero->claude_code);
  EXPECT_EQ(zero->claude_code->skill_listing_budget_chars, std::optional<std::uint32_t>(0));

  auto empty = vj::from_str<mf::ManifestMarketplace>(market(R"("claude_code":{})"));
  ASSERT_TRUE(empty) << empty.error().message();
  ASSERT_TRUE(empty->claude_code);
  EXPECT_FALSE(empty->claude_code->skill_listing_budget_chars);
}

// A single string must not turn into a one-element list, and an empty list must survive as "[]".
// Null and a missing key both end up as no key at all.
TEST(ExternalPlugin, SkillsWrittenInTheFormRead) {
  struct Case {
    const char* skills;   // the member as given, or nullptr to leave it out
    const char* written;  // the written member, or nullptr for no key
  };
  const Case cases[] = {
      {R"("skills/")", R"("skills/")"},
      {R"(["a","b"])", R"(["a","b"])"},
      {"[]", "[]"},
      {"null", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string text = R"({"name":"x","source":{"source":"git"})";
    // The string "null" adds a JSON null here, while a nullptr adds no member.
    if (c.skills) text += std::string(R"(,"skills":)") + c.skills;
    text += "}";
    auto r = vj::from_str<ex::ManifestExternalPlugin>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    std::string want = R"({"name":"x","source":{"source":"git"})";
    if (c.written) want += std::string(R"(,"skills":)") + c.written;
    want += "}";
    EXPECT_EQ(vj::raw_to_string(ex::to_json(*r)), want) << text;
  }
}

// The keys arrive shuffled and leave in the writer's order, without the unknown one. A `strict` of
// false is still written, because it was given. The odd sha, url and source kind pass through, so
// checking them is not the reader's task.
TEST(ExternalPlugin, PassedOnUnchanged) {
  auto r = vj::from_str<ex::ManifestExternalPlugin>(
      R"({"skills":"s","strict":false,"version":"v","description":"d","unknown":1,)"
      R"("source":{"sha":"not-hex!","ref":"main","path":"p","url":"not a url","repo":"o/r","source":"anything"},)"
      R"("name":"x"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->source.sha, "not-hex!");
  EXPECT_EQ(vj::raw_to_string(ex::to_json(*r)),
            R"({"name":"x","source":{"source":"anything","repo":"o/r","url":"not a url","path":"p","ref":"main",)"
            R"("sha":"not-hex!"},"description":"d","version":"v","strict":false,"skills":"s"})");
  // The first 21 characters run through the comma after "anything", which shows that `source` also
  // comes first when the object is written alone.
  EXPECT_EQ(vj::raw_to_string(ex::to_json(r->source)).substr(0, 21), R"({"source":"anything",)");
}

TEST(ExternalMarketplace, SourceWriter) {
  auto r = vj::from_str<ex::ManifestExternalMarketplace>(
      R"({"name":"ext","source":{"ref":"v1","url":null,"source":"github","repo":"o/r"}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(vj::raw_to_string(ex::to_json(r->source)), R"({"source":"github","repo":"o/r","ref":"v1"})");
  // Built directly rather than read, with the optional members empty, so only the `source` key may
  // appear.
  ex::ManifestExternalMarketplaceSource only{"directory", {}, {}, {}};
  EXPECT_EQ(vj::raw_to_string(ex::to_json(only)), R"({"source":"directory"})");
}
