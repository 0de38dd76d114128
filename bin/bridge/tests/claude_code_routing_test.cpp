// Whether Claude Code's settings route it through the bridge.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/integration/claude_code_routing.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace rt = veltranquist_bridge::integration::claude_code_routing;
namespace cs = veltranquist_bridge::install::mdm::claude_code_settings;
using rt::RoutingState;
using Path = std::filesystem::path;

namespace {

constexpr const char* kHelper = "/cfg/quenvar/claude-key-helper.sh";
constexpr const char* kOrigin = "http://127.0.0.1:48217";

// Checks how routing() combines the two files and classifies the result. Each setting is resolved
// on its own, so the helper may come from one file and the base URL from the other, with the
// managed file ahead because it is first in the path list.
TEST(ClaudeCodeRouting, ManagedThenUserFileFirstNonEmptyValueWins) {
  vb::fsutil_test::TempDir d;
  const Path managed = d / "managed-settings.json", user = d / "settings.json";
  const std::vector<Path> paths{managed, user};
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before routing() reads it.
  auto write = [](const Path& p, const std::string& text) { std::ofstream(p) << text; };
  const rt::Expected want{kHelper, std::string(kOrigin)};
  const std::string helper = std::string(R"("apiKeyHelper": ")") + kHelper + "\"";
  const std::string base = std::string(R"("env": {"ANTHROPIC_BASE_URL": ")") + kOrigin + "\"}";

  // An absent optional means the file is not created at all, which differs from "{}", a file that
  // exists but sets nothing.
  struct Case {
    std::string name;
    std::optional<std::string> managed, user;
    RoutingState want;
  };
  // For example, with /other/helper.sh managed and only the base URL in the user file, the helper
  // is found but differs from kHelper, giving StaleHelper. The base URL is compared exactly, so
  // one extra trailing slash gives StaleBaseUrl. Content of the wrong shape, such as "[1]" in the
  // managed slot or "x" as env, counts as no value and the search goes on to the next file.
  const std::vector<Case> cases = {
      {"both missing", std::nullopt, std::nullopt, RoutingState::Unconfigured},
      {"helper managed, base URL in the user file", "{" + helper + "}", "{" + base + "}", RoutingState::Routed},
      {"base URL with a trailing slash", "{" + helper + "}",
       std::string(R"({"env": {"ANTHROPIC_BASE_URL": ")") + kOrigin + "/\"}}", RoutingState::StaleBaseUrl},
      {"an empty managed helper is passed over", R"({"apiKeyHelper": ""})", "{" + helper + ", " + base + "}",
       RoutingState::Routed},
      {"another helper", R"({"apiKeyHelper": "/other/helper.sh"})", "{" + base + "}", RoutingState::StaleHelper},
      {"helper without base URL", "{" + helper + "}", "{}", RoutingState::Unconfigured},
      {"an unparsable user file is ignored", "{" + helper + ", " + base + "}", "{not json", RoutingState::Routed},
      {"a user file that is not an object", "[1]", "{" + helper + ", " + base + "}", RoutingState::Routed},
      {"env that is not an object", "{" + helper + R"(, "env": "x"})", "{" + base + "}", RoutingState::Routed},
  };
  for (const auto& c : cases) {
    // All cases share one directory, so files left by the previous case must go first or a
    // missing-file case would read them.
    std::filesystem::remove(managed);
    std::filesystem::remove(user);
    if (c.managed) write(managed, *c.managed);
    if (c.user) write(user, *c.user);
    EXPECT_EQ(rt::routing(paths, want), c.want) << c.name;
  }

  // With no origin expected any non-empty base URL is accepted.
  write(managed, "{" + helper + R"(, "env": {"ANTHROPIC_BASE_URL": "https://elsewhere/"}})");
  std::filesystem::remove(user);
  EXPECT_EQ(rt::routing(paths, rt::Expected{kHelper, std::nullopt}), RoutingState::Routed);
  EXPECT_EQ(rt::routing(paths, want), RoutingState::StaleBaseUrl);
}

TEST(ClaudeCodeRouting, ReadPathsAndTheBridgesHelperCommand) {
  vb::fsutil_test::TempDir d;
  vb::fsutil_test::ScopedEnv home("HOME", (d / "home").string());
  vb::fsutil_test::ScopedEnv cfg("XDG_CONFIG_HOME", (d / "my cfg").string());
  vb::fsutil_test::ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);

  auto paths = rt::read_paths(std::nullopt);
  // This must be an ASSERT, since the lines below index both elements.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].filename(), "managed-settings.json");
  // The managed file is looked up below the tests' private system root, never in the machine's /etc.
  EXPECT_EQ(paths[0], vb::config::paths::claude_code_policy_dir() / "managed-settings.json");
  EXPECT_NE(paths[0], "/etc/claude-code/managed-settings.json");
  EXPECT_EQ(paths[1], d / "home/.claude/settings.json");
  EXPECT_EQ(rt::read_paths(d / "alt")[1], d / "alt/settings.json");
  {
    // The override lasts only for this block; the is_routed() check at the end relies on the user
    // file being under home/.claude again.
    vb::fsutil_test::ScopedEnv set("CLAUDE_CONFIG_DIR", (d / "cc").string());
    EXPECT_EQ(rt::effective_read_paths()[1], d / "cc/settings.json");
  }

  // The configuration folder holds a space, so the helper command is quoted.
  auto want = rt::expected(std::string(kOrigin));
  ASSERT_TRUE(want);
  EXPECT_EQ(want->helper,
            "'" + (d / "my cfg").string() + "/" + std::string(vb::brand::get().short_name) + "/claude-key-helper.sh'");
  EXPECT_EQ(want->gateway, kOrigin);

  EXPECT_EQ(cs::quote_helper_path("/a/b.sh"), "/a/b.sh");
  // A single quote cannot appear inside single quotes in a shell, so it becomes '\'': close,
  // escaped quote, reopen.
  EXPECT_EQ(cs::quote_helper_path("/a b/it's.sh"), R"('/a b/it'\''s.sh')");
  // The literal is split because a hex escape takes in every hex digit that follows, and the b
  // would otherwise join \xA0.
  EXPECT_EQ(cs::quote_helper_path("/a\xC2\xA0"
                                  "b.sh"),
            "'/a\xC2\xA0"
            "b.sh'");  // U+00A0 is white space too

  // The user file names the bridge's helper and a base URL: routed.
  std::filesystem::create_directories(d / "home/.claude");
  std::ofstream(d / "home/.claude/settings.json") << R"({"apiKeyHelper": )"
                                                  << "\"" << want->helper.substr(0) << "\""
                                                  << R"(, "env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:1"}})";
  // is_routed() is given no origin, so port 1 passes here, while the next check names kOrigin and
  // the same file is stale.
  EXPECT_TRUE(rt::is_routed());
  EXPECT_EQ(rt::current_routing(std::string(kOrigin)), RoutingState::StaleBaseUrl);
}

}  // namespace
