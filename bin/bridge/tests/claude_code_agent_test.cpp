// The released Claude Code CLI (installed by scripts/setup.sh) reads what the
// bridge's Claude Code writer wrote: it lists the organisation's plugin as
// enabled, and no longer once the manifest drops it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "claude_code_test_support.hpp"
#include "program_run_support.hpp"

namespace ct = veltranquist_bridge::claude_code_test;
namespace pt = veltranquist_bridge::program_test;
namespace fs = std::filesystem;

namespace {

// Runs `claude {args}` against the test's Claude Code home only.
pt::ProgramRun claude(const fs::path& bin, const ct::ClaudeHome& h, const std::vector<std::string>& args) {
  std::vector<std::string> argv{(bin / "claude").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return pt::run_program(h.root(), argv, pt::claude_env(h.root() / "home", h.cc()));
}

TEST(ClaudeCodeAgent, ListsTheOrganisationsPluginUntilTheManifestDropsIt) {
  const auto found = pt::agent_bin("claude");
  if (!found) {
    if (std::getenv("CI") != nullptr) FAIL() << "the Claude Code CLI is missing; run scripts/setup.sh";
    GTEST_SKIP() << "the Claude Code CLI is not installed";
  }
  const fs::path& bin = *found;
  ct::ClaudeHome h;
  fs::create_directories(h.cc());
  veltranquist_bridge::fsutil_test::spit(h.cc() / "settings.json", R"({"enabledPlugins": {"mine@theirs": true}})");
  ASSERT_TRUE(h.apply(ct::sample_manifest()));

  const pt::ProgramRun list = claude(bin, h, {"plugin", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(pt::listed_plugin(list, "p@m"), std::optional<bool>(true)) << list.out;
  EXPECT_EQ(list.err, "");
  const pt::ProgramRun markets = claude(bin, h, {"plugin", "marketplace", "list"});
  ASSERT_EQ(markets.status, 0) << markets.err;
  EXPECT_NE(markets.out.find((h.plugins() / "marketplaces" / "m").string()), std::string::npos) << markets.out;

  ASSERT_TRUE(h.apply(ct::manifest_of(ct::manifest_json({}, "[]"))));
  const pt::ProgramRun after = claude(bin, h, {"plugin", "list", "--json"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(pt::listed_plugin(after, "p@m"), std::nullopt) << after.out;
}

}  // namespace
