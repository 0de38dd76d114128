/*
 * Checks the client family tags, in both directions and through JSON, and the helpers that add or
 * remove the [1m] suffix of a model id.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/providers.hpp>

namespace pv = veltranquist_models::providers;
namespace vj = veltranquist_json;

TEST(ClientFamily, FromTagIsExact) {
  struct Case {
    const char* tag;
    std::optional<pv::ClientFamily> want;
  };
  // Matching is exact: no trimming and no case folding.
  const Case cases[] = {
      {"claude", pv::ClientFamily::Claude},
      {"openai", pv::ClientFamily::OpenAI},
      {"gemini", pv::ClientFamily::Gemini},
      {"Claude", std::nullopt},
      {" claude", std::nullopt},
      {"claude ", std::nullopt},
      {"", std::nullopt},
      {"anthropic", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pv::ClientFamily::from_tag(c.tag), c.want) << c.tag;
  EXPECT_EQ(pv::ClientFamily(pv::ClientFamily::Gemini).tag(), "gemini");
}

TEST(ClientFamily, JsonRoundTrip) {
  // The object form with a null content reads like the plain tag and is written back as a plain
  // string.
  auto r = vj::from_str<std::vector<pv::ClientFamily>>(R"(["gemini",{"claude":null},"openai"])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(vj::to_string(*r), R"(["gemini","claude","openai"])");
  auto bad = vj::from_str<pv::ClientFamily>(R"("OpenAI")");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown variant `OpenAI`, expected one of `claude`, `openai`, `gemini` at line 1 column 8");
}

TEST(ContextVariant, SuffixHandling) {
  struct Case {
    const char* id;
    const char* without;
    const char* with;
  };
  // Removal takes off one suffix at most, so "m[1m][1m]" keeps one, and adding does nothing when
  // the id already ends with it. Only the lower-case form counts: "m[1M]" is left alone by removal
  // and gains a [1m].
  const Case cases[] = {
      {"claude-sonnet-4", "claude-sonnet-4", "claude-sonnet-4[1m]"},
      {"claude-sonnet-4[1m]", "claude-sonnet-4", "claude-sonnet-4[1m]"},
      {"m[1m][1m]", "m[1m]", "m[1m][1m]"},
      {"m[1M]", "m[1M]", "m[1M][1m]"},
      {"[1m]", "", "[1m]"},
      {"", "", "[1m]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pv::without_context_variant(c.id), c.without) << c.id;
    EXPECT_EQ(pv::with_context_variant(c.id), c.with) << c.id;
  }
}
