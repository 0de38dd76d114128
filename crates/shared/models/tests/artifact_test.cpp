/*
 * Reads artifact entries of the manifest from JSON text and checks which shapes are accepted and
 * how refusals are worded. The artifact helper renders a valid object, from which a case drops
 * keys or to which it adds or replaces them, so a case shows only its difference. Error texts are
 * compared by their start, which leaves any text after that open.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/bridge/manifest/entries/artifact.hpp>

namespace en = veltranquist_models::bridge::manifest::entries;
namespace vj = veltranquist_json;

namespace {
// 64 lower-case hex digits, the form that the digest type accepts.
const std::string kDigest(64, 'a');

// An artifact with every field; `drop` removes keys, `set` replaces or adds them.
std::string artifact(std::vector<std::string> drop = {}, std::map<std::string, std::string> set = {}) {
  // Values are raw JSON text, so a string carries its own quotes, and a case can put null or a
  // wrong type in its place.
  std::vector<std::pair<std::string, std::string>> fields = {
      {"id", R"("art-1")"},
      {"name", R"("Board")"},
      {"description", R"("A board")"},
      {"version", R"("not.a.semver")"},
      {"mcp_tools", R"(["search"])"},
      {"content", R"("<html/>")"},
      {"starred", "true"},
      {"sha256", "\"" + kDigest + "\""},
      {"plugins", R"(["p1"])"},
  };
  std::string out = "{";
  for (auto& [k, v] : fields) {
    if (std::find(drop.begin(), drop.end(), k) != drop.end()) continue;
    if (auto it = set.find(k); it != set.end()) {
      v = it->second;
      // A replaced key leaves `set`, so the loop below appends only new keys. Without this the key
      // would be written twice and refused as a duplicate.
      set.erase(it);
    }
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  // The comma is written without a check, so at least one field from the list above must have been
  // kept.
  for (auto& [k, v] : set) out += ",\"" + k + "\":" + v;
  return out + "}";
}
}  // namespace

TEST(ArtifactEntry, ReadsEveryField) {
  auto r = vj::from_str<en::ArtifactEntry>(artifact());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id.as_str(), "art-1");
  // The version is free text and is not held to semver.
  EXPECT_EQ(r->version, "not.a.semver");
  EXPECT_EQ(r->mcp_tools, std::vector<std::string>{"search"});
  EXPECT_TRUE(r->starred);
  EXPECT_EQ(r->sha256.as_str(), kDigest);
  ASSERT_EQ(r->plugins.size(), 1u);
  EXPECT_EQ(r->plugins[0].as_str(), "p1");
}

TEST(ArtifactEntry, ReadingRules) {
  struct Case {
    std::string text;
    std::string error_start;  // empty: the read succeeds
  };
  // When two fields are missing, the error names the one that comes first in the entry: without
  // content and sha256 it is content. Leaving plugins out is fine, but null is not an empty list.
  // Unknown keys are ignored.
  const Case cases[] = {
      {artifact({"mcp_tools"}), "missing field `mcp_tools`"},
      {artifact({}, {{"mcp_tools", "[]"}}), ""},
      {artifact({"starred"}), "missing field `starred`"},
      {artifact({"plugins"}), ""},
      {artifact({"content", "sha256"}), "missing field `content`"},
      {artifact({"id", "name"}), "missing field `id`"},
      {artifact({}, {{"id", R"(" ")"}}), "LibraryArtifactId"},
      {artifact({}, {{"plugins", R"(["ok", "  "])"}}), "PluginId"},
      {artifact({}, {{"plugins", "null"}}), "invalid type: null, expected a sequence"},
      {artifact({}, {{"sha256", "\"" + std::string(64, 'A') + "\""}}), "Sha256Digest: expected lowercase hex"},
      {artifact({}, {{"sha256", "\"" + std::string(63, 'a') + "\""}}), "Sha256Digest: expected 64 hex chars, got 63"},
      {artifact({}, {{"starred", "null"}}), "invalid type: null, expected a boolean"},
      {artifact({}, {{"name", R"("again")"}}), ""},
      {artifact({}, {{"unknown", R"({"x":[1]})"}}), ""},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto r = vj::from_str<en::ArtifactEntry>(c.text);
    if (c.error_start.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a successful read.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << c.text << " -> " << r.error().message();
    }
  }
}

TEST(ArtifactEntry, EmptyPluginsWhenAbsent) {
  auto r = vj::from_str<en::ArtifactEntry>(artifact({"plugins"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->plugins.empty());
}
