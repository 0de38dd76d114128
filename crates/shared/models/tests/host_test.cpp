/*
 * Checks host kinds as plain text, as members of an ordered set, as targets of a product and as
 * JSON. Text matching is exact in all of these, without trimming or case folding.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/bridge/host.hpp>

namespace h = veltranquist_models::bridge::host;
namespace vj = veltranquist_json;

TEST(HostKind, ParsesExactTextsOnly) {
  for (auto k : h::kAllHostKinds) {
    auto parsed = h::from_str(h::as_str(k));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, k);
  }
  // The message repeats the rejected text unchanged, leading space included, and an empty text
  // gives a pair of backquotes with nothing between.
  for (std::string bad : {"Claude-Code", " codex", "open-code", "CODEX", ""}) {
    auto r = h::from_str(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "unknown host id `" + bad + "`");
  }
}

TEST(HostKind, SetsFollowHostOrder) {
  h::HostSet s{h::HostKind::Hermes, h::HostKind::Codex, h::HostKind::ClaudeCode};
  std::vector<h::HostKind> order(s.begin(), s.end());
  EXPECT_EQ(order, (std::vector<h::HostKind>{h::HostKind::ClaudeCode, h::HostKind::Codex, h::HostKind::Hermes}));
}

TEST(HostKind, TargetedBy) {
  EXPECT_TRUE(h::targeted_by(h::HostProduct::OpenCode, {"opencode-cli"}));
  // An unknown id in the list is passed over, so "nope" does not stop the match on
  // "claude-desktop".
  EXPECT_TRUE(h::targeted_by(h::HostProduct::Claude, {"nope", "claude-desktop"}));
  EXPECT_FALSE(h::targeted_by(h::HostProduct::Hermes, {}));
  EXPECT_FALSE(h::targeted_by(h::HostProduct::Codex, {"CODEX"}));
}

TEST(HostKind, Json) {
  auto ok = vj::from_str<std::vector<h::HostKind>>(R"(["hermes",{"codex":null}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(vj::to_string(*ok), R"(["hermes","codex"])");
  // Counting from the bracket, "codex" ends at column 8 and "nope" at column 15, where the error
  // is reported.
  auto bad = vj::from_str<std::vector<h::HostKind>>(R"(["codex","nope"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown variant `nope`, expected one of `claude-code`, `claude-desktop`, `codex`, `codex-cli`, "
            "`opencode`, `opencode-cli`, `hermes` at line 1 column 15");
}
