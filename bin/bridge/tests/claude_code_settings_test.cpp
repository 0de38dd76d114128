// Claude Code's managed settings as the bridge keeps them: where they go, the
// tool permission rules and the skill listing budget spliced beside the user's
// entries, and the scripts handed to the administrator prompt.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_policy.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>

#include "claude_code_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace ct = vb::claude_code_test;
namespace pol = vb::install::mdm::claude_code_policy;
namespace ccs = vb::install::mdm::claude_code_settings;
namespace el = vb::install::elevation;
namespace fs = std::filesystem;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;

namespace {

TEST(ClaudeCodeSettings, ManagedFileOrTheUsersWhenThePolicyFolderRefuses) {
  ct::ClaudeHome h;
  EXPECT_EQ(ccs::managed_settings_path(), h.policy_dir() / "managed-settings.json");
  fs::create_directories(h.policy_dir() / "managed-settings.json");  // a folder in the way
  EXPECT_EQ(ccs::managed_settings_path(), h.cc() / "settings.json");
}

TEST(ClaudeCodeSettings, HelperPathsAreShellWords) {
  EXPECT_EQ(ccs::quote_helper_path("/a/b.sh"), "/a/b.sh");
  EXPECT_EQ(ccs::quote_helper_path("/a/it's.sh"), "/a/it's.sh");
  EXPECT_EQ(ccs::quote_helper_path("/Application Support/it's.sh"), "'/Application Support/it'\\''s.sh'");
  EXPECT_EQ(el::clear_policy_script(std::nullopt, std::nullopt), "set -e\n");
  EXPECT_EQ(el::clear_policy_script(fs::path("/Library/Application Support/ClaudeCode/managed-mcp.json"),
                                    std::pair{fs::path("/tmp/x/managed-settings.json"), fs::path("/a b/don't")}),
            "set -e\n/bin/rm -f '/Library/Application Support/ClaudeCode/managed-mcp.json'\n"
            "/usr/bin/install -m 0644 '/tmp/x/managed-settings.json' '/a b/don'\\''t'\n");
  EXPECT_EQ(el::ElevationError(el::ElevationError::CommandFailed{3, "no"}).message(),
            "privileged command failed (exit Some(3)): no");
}

TEST(ClaudeCodeSettings, PermissionRulesFromToolPolicies) {
  auto m = ct::manifest_of(ct::manifest_json({"p"}, "[]"));
  m.managed_mcp_servers[0] = veltranquist_json::from_str<veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer>(
                                 R"({"name":"gh","url":"https://x.example","tool_policy":{"*":"deny","read":"allow","ask":"prompt"}})")
                                 .value();
  auto second = veltranquist_json::from_str<veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer>(
                    R"({"name":"db","url":"https://y.example","tool_policy":{"*":"allow","drop":"deny"}})")
                    .value();
  m.managed_mcp_servers.push_back(second);
  auto rules = pol::rules_for(m, {{"p", {"db"}}});
  EXPECT_EQ(rules.allow, (std::vector<std::string>{"mcp__db", "mcp__plugin_p_db"}));
  EXPECT_EQ(rules.deny, (std::vector<std::string>{"mcp__db__drop", "mcp__gh", "mcp__plugin_p_db__drop"}));
}

TEST(ClaudeCodeSettings, PermissionsAndBudgetKeepTheUsersEntries) {
  auto o = boost::json::parse(R"({"permissions": {"defaultMode": "ask", "allow": ["mine", "mcp__x"]}})").as_object();
  EXPECT_TRUE(pol::splice_permissions(o, {}, {{"mcp__x", "mcp__y"}, {}}));
  EXPECT_EQ(boost::json::serialize(o), R"({"permissions":{"defaultMode":"ask","allow":["mine","mcp__x","mcp__y"]}})");
  EXPECT_FALSE(pol::splice_permissions(o, {{"mcp__x", "mcp__y"}, {}}, {{"mcp__x", "mcp__y"}, {}}));
  EXPECT_TRUE(pol::splice_permissions(o, {{"mcp__x", "mcp__y"}, {}}, {}));
  EXPECT_EQ(boost::json::serialize(o), R"({"permissions":{"defaultMode":"ask","allow":["mine"]}})");

  const struct {
    const char* before;
    std::optional<std::string> recorded;
    std::optional<std::uint32_t> budget;
    const char* after;
  } cases[] = {
      {R"({})", std::nullopt, 8000, R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"8000"}})"},
      {R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"9000"}})", std::nullopt, 8000,
       R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"9000"}})"},  // the user's larger value
      {R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"100"}})", std::nullopt, 8000,
       R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"8000"}})"},
      {R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"9000"}})", "9000", 8000,
       R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"8000"}})"},  // ours: replaced
      {R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"8000"},"x":1})", "8000", std::nullopt, R"({"x":1})"},
      {R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"7"}})", "8000", std::nullopt,
       R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":"7"}})"},  // not ours: left
      {R"({"env":"x"})", std::nullopt, 8000, R"({"env":"x"})"},
  };
  for (const auto& c : cases) {
    auto s = boost::json::parse(c.before).as_object();
    pol::splice_budget(s, c.recorded, c.budget);
    EXPECT_EQ(boost::json::serialize(s), c.after) << c.before;
  }
}

TEST(ClaudeCodeSettings, SkillBudgetRunRecordsWhatItWrote) {
  ct::ClaudeHome h;
  auto m = ct::manifest_of(ct::manifest_json(
      {"p"}, R"([{"id":"m","name":"M","plugin_ids":["p"],"claude_code":{"skill_listing_budget_chars":12000}}])"));
  ASSERT_TRUE(h.apply(m));
  EXPECT_EQ(pol::read_recorded_budget().value(), std::optional<std::string>("12000"));
  auto managed = boost::json::parse(slurp(h.policy_dir() / "managed-settings.json")).as_object();
  EXPECT_EQ(managed.at("env").at("SLASH_COMMAND_TOOL_CHAR_BUDGET"), "12000");
  auto standalone = boost::json::parse(slurp(*ccs::standalone_settings_path())).as_object();
  EXPECT_EQ(standalone.at("env").at("SLASH_COMMAND_TOOL_CHAR_BUDGET"), "12000");

  ASSERT_TRUE(h.clear());
  EXPECT_EQ(pol::read_recorded_budget().value(), std::nullopt);
  managed = boost::json::parse(slurp(h.policy_dir() / "managed-settings.json")).as_object();
  EXPECT_FALSE(managed.at("env").as_object().contains("SLASH_COMMAND_TOOL_CHAR_BUDGET"));
}

}  // namespace
