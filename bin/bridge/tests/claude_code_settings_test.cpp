// Claude Code's managed settings as the bridge keeps them: where they go, the
// tool permission rules, the model picker and the skill listing budget spliced
// beside the user's entries, the default model, the clear of the bridge's
// keys, and the scripts handed to the administrator prompt.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_policy.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/settings.hpp>
#include <veltranquist_bridge/integration/claude_code_routing.hpp>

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

// A folder sitting where the file should be makes the managed path unusable, and the settings then
// go to settings.json in the folder CLAUDE_CONFIG_DIR names. The first check shows that a missing
// file alone does not cause the fallback.
TEST(ClaudeCodeSettings, ManagedFileOrTheUsersWhenThePolicyFolderRefuses) {
  ct::ClaudeHome h;
  EXPECT_EQ(ccs::managed_settings_path(), h.policy_dir() / "managed-settings.json");
  fs::create_directories(h.policy_dir() / "managed-settings.json");  // a folder in the way
  EXPECT_EQ(ccs::managed_settings_path(), h.cc() / "settings.json");
}

TEST(ClaudeCodeSettings, HelperPathsAreShellWords) {
  // A path with no special character comes back as it is, so the common case stays readable in the
  // settings file.
  EXPECT_EQ(ccs::quote_helper_path("/a/b.sh"), "/a/b.sh");
  // Claude Code runs the helper through /bin/sh, where a lone quote or "$" breaks the command.
  EXPECT_EQ(ccs::quote_helper_path("/a/it's.sh"), "'/a/it'\\''s.sh'");
  // One of these anywhere in the path puts the whole path in single quotes. The entry "\"\\" is
  // two characters, a double quote and a backslash, tried together.
  for (std::string_view odd : {"$", "`", ";", "&", "|", "(", "*", "?", "~", "=", "\"\\", "!", "#", "<", "{"})
    EXPECT_EQ(ccs::quote_helper_path("/a" + std::string(odd) + "b/h.sh"), "'/a" + std::string(odd) + "b/h.sh'") << odd;
  // The other side of the rule: digits, "-", "_", ".", "+", ",", ":", "@" and "%" need no quotes.
  // Widening the quoted set would change the command for such paths and fail here.
  EXPECT_EQ(ccs::quote_helper_path("/home/jo-2/.config/x_y/+a,b:c@d%e/h.sh"), "/home/jo-2/.config/x_y/+a,b:c@d%e/h.sh");
  // Bytes above ASCII that form valid UTF-8 pass through without quotes.
  EXPECT_EQ(ccs::quote_helper_path("/caf\xC3\xA9/h.sh"), "/caf\xC3\xA9/h.sh");
  // Both reasons to quote at once, a space and a single quote. The inner quote closes the string,
  // adds an escaped quote and opens the string again.
  EXPECT_EQ(ccs::quote_helper_path("/Application Support/it's.sh"), "'/Application Support/it'\\''s.sh'");
  // With nothing to remove or install, the script is just "set -e", which runs and succeeds.
  EXPECT_EQ(el::clear_policy_script(std::nullopt, std::nullopt), "set -e\n");
  // The first argument is a file to delete; the pair is a source and the destination it is
  // installed over with mode 0644. Under "set -e" a failed removal stops the script before the
  // install, while "rm -f" lets a file that is already gone pass. These paths are always quoted on
  // their own, even "/tmp/x/managed-settings.json", which needs no quoting.
  EXPECT_EQ(el::clear_policy_script(fs::path("/Library/Application Support/ClaudeCode/managed-mcp.json"),
                                    std::pair{fs::path("/tmp/x/managed-settings.json"), fs::path("/a b/don't")}),
            "set -e\n/bin/rm -f '/Library/Application Support/ClaudeCode/managed-mcp.json'\n"
            "/usr/bin/install -m 0644 '/tmp/x/managed-settings.json' '/a b/don'\\''t'\n");
  EXPECT_EQ(el::ElevationError(el::ElevationError::CommandFailed{3, "no"}).message(),
            "privileged command failed (exit Some(3)): no");
}

// Checks the quoting against a real shell instead of an expected string, so a rule that looks
// right but that /bin/sh reads differently still fails.
TEST(ClaudeCodeSettings, TheHelperCommandRunsInAFolderNamedWithAQuoteOrDollar) {
  vb::fsutil_test::TempDir d;
  // Unquoted, these would open a string, expand a variable, split the command at ";" and "&", or
  // split the path at the tab.
  for (const std::string folder : {"Bob's", "a$HOME", "x;y&z", "tab\there"}) {
    const fs::path script = d / folder / "claude-key-helper.sh";
    vb::fsutil_test::spit_into(script, "#!/bin/sh\necho key\n");
    // The command is the script's path itself, not "sh script", so the shell needs the execute bit
    // to run it.
    fs::permissions(script, fs::perms::owner_all);
    // How Claude Code runs "apiKeyHelper".
    auto ran = vb::config::store::tools::system_tool_runner()->run("/bin/sh", {"-c", ccs::quote_helper_path(script)});
    // This has to be an ASSERT, since the next lines dereference the result.
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status, 0) << folder << ": " << ran->err;
    EXPECT_EQ(ran->out, "key\n") << folder;
  }
}

TEST(ClaudeCodeSettings, AConfigFolderNameThatIsNotUtf8StillGivesSettingsThatReadBack) {
  vb::fsutil_test::TempDir d;
  // 0xE9 on its own starts a multi-byte UTF-8 sequence that never completes, which a POSIX file
  // name may contain but a JSON string may not.
  vb::fsutil_test::ScopedEnv cfg("XDG_CONFIG_HOME", (d / "caf\xE9").string());
  // The bad byte becomes U+FFFD, written as EF BF BD. The command then differs from the bytes on
  // disk, but the settings stay valid JSON.
  EXPECT_EQ(ccs::quote_helper_path("/caf\xE9/b.sh"), "/caf\xEF\xBF\xBD/b.sh");

  ASSERT_TRUE(ccs::install_credential_helper("http://127.0.0.1:48217"));
  const auto standalone = *ccs::standalone_settings_path();
  boost::system::error_code ec;
  auto settings = boost::json::parse(slurp(standalone), ec);
  // Boost.JSON rejects invalid UTF-8 by default, so this parse fails if the raw byte reaches the
  // file.
  ASSERT_FALSE(ec) << ec.message();
  // The file and current_helper_command() must agree on the replaced form, because the command
  // read back is compared with the current one to tell whose it is.
  EXPECT_EQ(settings.at("apiKeyHelper").as_string(), *ccs::current_helper_command());

  // Uninstall reads it to know which keys are the bridge's.
  auto cleared = ccs::clear_bridge_settings();
  EXPECT_TRUE(cleared) << cleared.error().message();
}

TEST(ClaudeCodeSettings, PermissionRulesFromToolPolicies) {
  auto m = ct::manifest_of(ct::manifest_json({"p"}, "[]"));
  // Takes the place of the "github" server that manifest_json puts in the manifest, so the rules
  // below come from "gh" and "db" alone.
  m.managed_mcp_servers[0] =
      veltranquist_json::from_str<veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer>(
          R"({"name":"gh","url":"https://x.example","tool_policy":{"*":"deny","read":"allow","ask":"prompt"}})")
          .value();
  auto second = veltranquist_json::from_str<veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer>(
                    R"({"name":"db","url":"https://y.example","tool_policy":{"*":"allow","drop":"deny"}})")
                    .value();
  m.managed_mcp_servers.push_back(second);
  // The map says which servers each plugin's copy carries. Plugin "p" carries "db" but not "gh",
  // so "db" gets rules under both its plain and its plugin name and "gh" under the plain one.
  auto rules = pol::rules_for(m, {{"p", {"db"}}});
  // "*":"allow" on "db" becomes a rule for the whole server. The "read" allow on "gh" is missing
  // because the same server is denied as a whole, and "prompt" yields no rule in either list.
  EXPECT_EQ(rules.allow, (std::vector<std::string>{"mcp__db", "mcp__plugin_p_db"}));
  // A single denied tool adds its name after the server's: "drop" on "db" gives mcp__db__drop.
  // Both lists come out sorted, which keeps the comparison with earlier runs stable.
  EXPECT_EQ(rules.deny, (std::vector<std::string>{"mcp__db__drop", "mcp__gh", "mcp__plugin_p_db__drop"}));
}

// A server no plugin declares rides with the manifest's first plugin, and
// Claude Code names its tools after that plugin: its rules must too.
TEST(ClaudeCodeSettings, PermissionRulesFollowTheServersTheCopiesCarry) {
  ct::ClaudeHome h;
  // Leaves no plugin declaring "github", although the manifest still manages it, so the sync has
  // to find a plugin to carry it.
  h.servers_.clear();
  auto m = ct::sample_manifest();
  m.managed_mcp_servers[0] =
      veltranquist_json::from_str<veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer>(
          R"({"name":"github","url":"https://mcp.example/github","tool_policy":{"*":"deny"}})")
          .value();
  ASSERT_TRUE(h.apply(m));
  const auto carried = boost::json::parse(slurp(h.plugins() / "cache" / "m" / "p" / "current" / ".mcp.json"));
  // Confirms the premise first: the copy of "p" does carry the server, so its tools will appear
  // under that plugin's name.
  EXPECT_TRUE(carried.at("mcpServers").as_object().contains("github"));
  const boost::json::array deny{"mcp__github", "mcp__plugin_p_github"};
  // The rules have to reach both files, the managed one and the bridge's standalone settings.
  for (const auto& file : {h.policy_dir() / "managed-settings.json", *ccs::standalone_settings_path()}) {
    const auto settings = boost::json::parse(slurp(file)).as_object();
    EXPECT_EQ(settings.at("permissions").at("deny"), deny) << file;
  }
}

// A plugin's copy lists a server under its registry key ("Free Tools" as
// "free-tools"), which is the name its tools carry in Claude Code.
TEST(ClaudeCodeSettings, PluginPermissionRulesNameTheServerByItsKey) {
  auto m = ct::manifest_of(ct::manifest_json({"p"}, "[]"));
  m.managed_mcp_servers[0] =
      veltranquist_json::from_str<veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer>(
          R"({"name":"Free Tools","url":"https://x.example","tool_policy":{"*":"deny","read":"allow"}})")
          .value();
  auto rules = pol::rules_for(m, {{"p", {"Free Tools"}}});
  EXPECT_TRUE(rules.allow.empty());
  // The plain rule keeps the manifest name, space included, while the plugin rule uses the key
  // "free-tools". Denying the whole server also leaves the "read" allow out, hence the empty allow
  // list above.
  EXPECT_EQ(rules.deny, (std::vector<std::string>{"mcp__Free Tools", "mcp__plugin_p_free-tools"}));
}

TEST(ClaudeCodeSettings, PermissionsAndBudgetKeepTheUsersEntries) {
  auto o = boost::json::parse(R"({"permissions": {"defaultMode": "ask", "allow": ["mine", "mcp__x"]}})").as_object();
  // The second argument holds the rules of the last run and the third the rules wanted now.
  // "mcp__x" is already listed and is not added twice; "mcp__y" is new, so the call reports a
  // change.
  EXPECT_TRUE(pol::splice_permissions(o, {}, {{"mcp__x", "mcp__y"}, {}}));
  EXPECT_EQ(boost::json::serialize(o), R"({"permissions":{"defaultMode":"ask","allow":["mine","mcp__x","mcp__y"]}})");
  // Old and new rules are equal and already present, so the result is false and the caller has
  // nothing to write.
  EXPECT_FALSE(pol::splice_permissions(o, {{"mcp__x", "mcp__y"}, {}}, {{"mcp__x", "mcp__y"}, {}}));
  // With no rules wanted, the entries named in the old set go and "mine" stays. The "deny" key
  // never appears, because no list is created for an empty set.
  EXPECT_TRUE(pol::splice_permissions(o, {{"mcp__x", "mcp__y"}, {}}, {}));
  EXPECT_EQ(boost::json::serialize(o), R"({"permissions":{"defaultMode":"ask","allow":["mine"]}})");

  const struct {
    const char* before;
    // The value the bridge wrote last time, as text; nullopt when it has no record of writing one.
    std::optional<std::string> recorded;
    // The budget to place now; nullopt takes the bridge's value out again.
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
  // Ownership rests on the record: a value equal to it is the bridge's and may be replaced, even
  // by a smaller one (9000 to 8000), or removed. Without a record, the larger number wins, so 9000
  // stays and 100 becomes 8000. Removing the last variable also removes "env", and an "env" that
  // is not an object is left alone.
  for (const auto& c : cases) {
    auto s = boost::json::parse(c.before).as_object();
    pol::splice_budget(s, c.recorded, c.budget);
    EXPECT_EQ(boost::json::serialize(s), c.after) << c.before;
  }
}

TEST(ClaudeCodeSettings, RulesAManagedFileAlreadyHoldsAreNotReportedUnplaced) {
  ct::ClaudeHome h;
  const pol::PermissionRules rules{{"mcp__gh__read"}, {"mcp__gh__drop"}};

  // No settings file of the bridge's: the rules have nowhere to go.
  auto report = pol::apply_permissions(rules);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->lines.empty());
  ASSERT_TRUE(report->unplaced);
  EXPECT_EQ(report->unplaced->standalone, *ccs::standalone_settings_path());
  // Counts both lists, one allow and one deny.
  EXPECT_EQ(report->unplaced->rules, 2u);

  // Gives the bridge settings files of its own to write into, which turns the same rules from
  // unplaced into written.
  ASSERT_TRUE(vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48217"));
  report = pol::apply_permissions(rules);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->lines.size(), 2u);
  EXPECT_FALSE(report->unplaced);

  // The same rules again: nothing to write, and still placed.
  report = pol::apply_permissions(rules);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->lines.empty());
  EXPECT_FALSE(report->unplaced);
}

TEST(ClaudeCodeSettings, SkillBudgetRunRecordsWhatItWrote) {
  ct::ClaudeHome h;
  // The budget comes from the marketplace's "claude_code" block, not from the plugin.
  auto m = ct::manifest_of(ct::manifest_json(
      {"p"}, R"([{"id":"m","name":"M","plugin_ids":["p"],"claude_code":{"skill_listing_budget_chars":12000}}])"));
  ASSERT_TRUE(h.apply(m));
  // Recorded as text, the same form the variable has in "env", so a later run can compare the two
  // directly.
  EXPECT_EQ(pol::read_recorded_budget().value(), std::optional<std::string>("12000"));
  auto managed = boost::json::parse(slurp(h.policy_dir() / "managed-settings.json")).as_object();
  EXPECT_EQ(managed.at("env").at("SLASH_COMMAND_TOOL_CHAR_BUDGET"), "12000");
  auto standalone = boost::json::parse(slurp(*ccs::standalone_settings_path())).as_object();
  EXPECT_EQ(standalone.at("env").at("SLASH_COMMAND_TOOL_CHAR_BUDGET"), "12000");

  ASSERT_TRUE(h.clear());
  EXPECT_EQ(pol::read_recorded_budget().value(), std::nullopt);
  managed = boost::json::parse(slurp(h.policy_dir() / "managed-settings.json")).as_object();
  // at() throws on a missing key, so this also needs "env" itself to be there after the clear; the
  // variable alone is gone.
  EXPECT_FALSE(managed.at("env").as_object().contains("SLASH_COMMAND_TOOL_CHAR_BUDGET"));
}

namespace profile = veltranquist_models::bridge::profile;
using veltranquist_models::providers::ClientFamily;

// Uses the strict, throwing parse: malformed JSON or a leading byte order mark ends the test with
// an exception. Tests rely on that to see that a rewritten file no longer has the mark.
boost::json::object object_at(const fs::path& p) { return boost::json::parse(slurp(p)).as_object(); }

// The defaults describe a provider that counts for the picker, so a test spells out a flag just
// where it should rule the provider out.
profile::ProviderHealth provider(std::vector<ClientFamily> clients, std::vector<std::string> models,
                                 bool configured = true, bool personal_key = false) {
  profile::ProviderHealth p;
  p.name = "p";
  p.clients = std::move(clients);
  p.models = std::move(models);
  p.configured = configured;
  p.personal_key = personal_key;
  return p;
}

TEST(ClaudeCodeModelPicker, RowsAreTheGatewaysOwnModels) {
  // Five ways in or out of the list. Claude and Anthropic names are dropped whatever their case,
  // and "gpt-4o-mini", offered twice, appears once. Providers that do not serve the Claude client,
  // are not configured or use a personal key add nothing.
  const std::vector<profile::ProviderHealth> providers{
      provider({ClientFamily::Claude}, {"gpt-4o-mini", "claude-sonnet-4", "qwen--coder-", "Anthropic.Haiku"}),
      provider({ClientFamily::OpenAI, ClientFamily::Claude}, {"gpt-4o-mini", "deepseek-r1"}),
      provider({ClientFamily::OpenAI}, {"o3-only-openai"}),
      provider({ClientFamily::Claude}, {"not-configured"}, false),
      provider({ClientFamily::Claude}, {"my-own-key"}, true, true),
  };
  // Rows are sorted by model id. The label splits the id at "-", skips empty parts and capitalises
  // the first letter of the others, so "qwen--coder-" gives "Qwen Coder".
  EXPECT_EQ(pol::picker_rows(providers),
            (std::vector<pol::PickerRow>{
                {"deepseek-r1", "Deepseek R1"}, {"gpt-4o-mini", "Gpt 4o Mini"}, {"qwen--coder-", "Qwen Coder"}}));
  EXPECT_TRUE(pol::is_claude_family("CLAUDE-opus"));
  // One letter short of the prefix is not a match.
  EXPECT_FALSE(pol::is_claude_family("claud"));
}

TEST(ClaudeCodeModelPicker, SpliceKeepsTheUsersRows) {
  const std::vector<pol::PickerRow> rows{{"gpt-4o", "Gpt 4o"}};
  const struct {
    const char* before;
    // Model ids the bridge wrote last time; rows with these ids are its own to drop or replace.
    std::vector<std::string> old;
    std::vector<pol::PickerRow> rows;
    // False tells the caller that the file needs no write, so it has to match the serialized
    // result.
    bool changed;
    const char* after;
  } cases[] = {
      {R"({})", {}, rows, true, R"({"modelPicker":{"options":[{"model":"gpt-4o","label":"Gpt 4o"}]}})"},
      {R"({"modelPicker":[{"model":"mine","label":"Mine"},{"model":"gone"}]})",
       {"gone"},
       rows,
       true,
       R"({"modelPicker":{"options":[{"model":"mine","label":"Mine"},{"model":"gpt-4o","label":"Gpt 4o"}]}})"},
      // the user's row for a model the bridge now offers moves behind the user's others
      {R"({"modelPicker":{"options":[{"model":"gpt-4o","label":"Mine"},7],"default":"x"}})",
       {},
       rows,
       true,
       R"({"modelPicker":{"default":"x","options":[7,{"model":"gpt-4o","label":"Gpt 4o"}]}})"},
      {R"({"modelPicker":{"options":[{"label":"Gpt 4o","model":"gpt-4o"}]}})",
       {"gpt-4o"},
       rows,
       false,
       R"({"modelPicker":{"options":[{"label":"Gpt 4o","model":"gpt-4o"}]}})"},
      {R"({"modelPicker":{"options":[{"model":"gpt-4o"}]},"x":1})", {"gpt-4o"}, {}, true, R"({"x":1})"},
      {R"({"modelPicker":{"options":[{"model":"gpt-4o"}],"default":"x"}})",
       {"gpt-4o"},
       {},
       true,
       R"({"modelPicker":{"default":"x","options":[]}})"},
      {R"({"x":1})", {}, {}, false, R"({"x":1})"},
  };
  // The cases also cover shape. A bare list is turned into an object with "options", and an entry
  // that is not an object, such as 7, is kept. A row with the same pairs in another key order
  // counts as equal. When the last row goes, "modelPicker" goes too, unless it holds another key
  // such as "default"; then "options" stays as an empty list.
  for (const auto& c : cases) {
    auto o = boost::json::parse(c.before).as_object();
    EXPECT_EQ(pol::splice_picker(o, c.old, c.rows), c.changed) << c.before;
    EXPECT_EQ(boost::json::serialize(o), c.after) << c.before;
  }
}

TEST(ClaudeCodeModelPicker, WrittenWhereTheBridgeRoutesAndRecorded) {
  ct::ClaudeHome h;
  const fs::path managed = h.policy_dir() / "managed-settings.json";
  const fs::path standalone = *ccs::standalone_settings_path();
  const std::vector<pol::PickerRow> rows{{"gpt-4o", "Gpt 4o"}, {"r1", "R1"}};

  // Neither file routes through the bridge yet: nothing is created.
  fs::create_directories(h.policy_dir());
  spit(managed, R"({"model": "mine"})");
  auto lines = pol::apply_model_picker(rows);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_TRUE(lines->empty());
  EXPECT_FALSE(fs::exists(standalone));
  // The rows are recorded even though no file took them.
  EXPECT_EQ(pol::read_recorded_picker().value(), (std::vector<std::string>{"gpt-4o", "r1"}));

  // From here on both files route through the bridge, so both qualify for the rows.
  ASSERT_TRUE(vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48217"));
  lines = pol::apply_model_picker(rows);
  ASSERT_TRUE(lines);
  // The standalone file is reported first and alone carries the model count.
  EXPECT_EQ(*lines, (std::vector<std::string>{"wrote: " + standalone.string() + " (modelPicker, 2 gateway model(s))",
                                              "wrote: " + managed.string() + " (modelPicker)"}));
  EXPECT_EQ(boost::json::serialize(object_at(managed).at("modelPicker")),
            R"({"options":[{"model":"gpt-4o","label":"Gpt 4o"},{"model":"r1","label":"R1"}]})");
  // The user's chosen model is not touched by writing the list to pick from.
  EXPECT_EQ(object_at(managed).at("model"), "mine");

  const auto record = *vb::config::paths::dirs::bridge_metadata_dir() / "claude-code-model-picker.json";
  EXPECT_EQ(slurp(record), "[\n  \"gpt-4o\",\n  \"r1\"\n]\n");
  // A repeated run must leave the record file itself alone, not rewrite it with equal content; the
  // modification time tells the two apart.
  const auto before = fs::last_write_time(record);
  EXPECT_EQ(pol::apply_model_picker(rows).value(), std::vector<std::string>{});
  EXPECT_EQ(fs::last_write_time(record), before);

  // An empty list is how the picker is withdrawn. The record then becomes an empty list, so later
  // rows with those ids are no longer taken for the bridge's.
  ASSERT_TRUE(pol::apply_model_picker({}));
  EXPECT_FALSE(object_at(managed).contains("modelPicker"));
  EXPECT_FALSE(object_at(standalone).contains("modelPicker"));
  EXPECT_EQ(pol::read_recorded_picker().value(), std::vector<std::string>{});

  // Well-formed JSON of the wrong shape counts as corrupt as well. The run stops with an error,
  // since without the record it cannot tell its own rows from the user's.
  spit(record, "{\"not\": \"a list\"}");
  auto corrupt = pol::apply_model_picker(rows);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with(record.string() + " is not valid JSON: "))
      << corrupt.error().message();
}

TEST(ClaudeCodeSettings, DefaultModelIsSeededUnlessTheUserChoseOne) {
  ct::ClaudeHome h;
  const fs::path managed = h.policy_dir() / "managed-settings.json";
  const struct {
    const char* before;  // nullptr: no file
    const char* model;
    bool written;
    const char* after;
  } cases[] = {
      {nullptr, "gw-large", true, R"({"model":"gw-large"})"},  // folder and file created
      {R"({"x":1})", "gw-large", true, R"({"x":1,"model":"gw-large"})"},
      {R"({"model":"other"})", "gw-large", false, R"({"model":"other"})"},
      {R"({"model":"gw-large"})", "gw-large[1m]", true, R"({"model":"gw-large[1m]"})"},
      {R"({"model":"gw-large[1m]"})", "gw-large[1m]", false, R"({"model":"gw-large[1m]"})"},
      {R"({"model":"other"})", "gw-large[1m]", false, R"({"model":"other"})"},
      {R"({"model":null})", "gw-large", false, R"({"model":null})"},
  };
  // A model already in the file wins, and even null counts as a choice. The exception is the same
  // name without the "[1m]" suffix: "gw-large" becomes "gw-large[1m]", while "other" is left as it
  // is.
  for (const auto& c : cases) {
    // Removing a file that does not exist is no error, so this also works before the first case.
    fs::remove(managed);
    if (c.before != nullptr) spit(managed, c.before);
    auto seeded = ccs::seed_default_model(c.model);
    ASSERT_TRUE(seeded) << seeded.error().message();
    EXPECT_EQ(*seeded, c.written) << c.before << " " << c.model;
    EXPECT_EQ(boost::json::serialize(object_at(managed)), c.after) << c.before << " " << c.model;
  }
  // A file that does not parse is an error and keeps its bytes, so a half-edited file is not
  // replaced by a fresh one holding just the model.
  spit(managed, "{");
  EXPECT_FALSE(ccs::seed_default_model("gw-large"));
  EXPECT_EQ(slurp(managed), "{");
}

// Claude Code reads a settings file that an editor saved with a byte order mark;
// the bridge merges into it, seeds the model, sees it routed and clears it again.
TEST(ClaudeCodeSettings, ASettingsFileWithAByteOrderMarkIsReadAsClaudeCodeReadsIt) {
  ct::ClaudeHome h;
  const fs::path managed = h.policy_dir() / "managed-settings.json";
  vb::fsutil_test::spit_into(managed, "\xEF\xBB\xBF{\n  \"permissions\": {\"deny\": [\"WebFetch\"]}\n}\n");
  auto merged = vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48217");
  ASSERT_TRUE(merged) << merged.error().message();
  // The strict parse in object_at succeeds, so the merge has written the file back without the
  // mark and with the user's rule intact.
  EXPECT_EQ(object_at(managed).at("permissions").at("deny").as_array().size(), 1u);

  // Writes drop the mark, so it has to be put back before a step that should meet it.
  const auto marked = [&] { spit(managed, "\xEF\xBB\xBF" + slurp(managed)); };
  marked();
  const auto paths = vb::integration::claude_code_routing::effective_read_paths();
  const auto expected = vb::integration::claude_code_routing::expected(std::string("http://127.0.0.1:48217")).value();
  // Reading the route goes through the mark too; otherwise an enrolled file would look unrouted.
  EXPECT_EQ(vb::integration::claude_code_routing::routing(paths, expected),
            vb::integration::claude_code_routing::RoutingState::Routed);
  auto seeded = ccs::seed_default_model("gw-large");
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_TRUE(*seeded);

  marked();
  auto cleared = ccs::clear_bridge_settings();
  ASSERT_TRUE(cleared) << cleared.error().message();
  // The bridge's keys are gone, and the seeded model stays beside the user's rule: the clear does
  // not take "model" back.
  EXPECT_EQ(boost::json::serialize(object_at(managed)), R"({"permissions":{"deny":["WebFetch"]},"model":"gw-large"})");
}

// Adds a zero high byte to each character, which is correct UTF-16LE for ASCII and nothing else.
// PowerShell's -EncodedCommand takes base64 of text in that encoding.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(ClaudeCodeSettings, RecognisesTheBridgesWindowsHelper) {
  // Recognition depends on the decoded script, not on where the program is installed, so a path
  // with spaces must not matter.
  const std::string script = "& 'C:\\Program Files\\Q\\q.exe' credential-helper --host claude-code; exit $LASTEXITCODE";
  const std::string encoded = vb::base64::encode_standard(utf16le(script));
  const struct {
    std::string command;
    bool bridge;
  } cases[] = {
      {"powershell.exe -NoProfile -EncodedCommand " + encoded, true},
      {"powershell.exe -EncodedCommand  " + encoded + " \n", true},
      {"pwsh.exe -EncodedCommand " + encoded, false},
      {"powershell.exe -EncodedCommand " + vb::base64::encode_standard(utf16le("other-tool; exit $LASTEXITCODE")),
       false},
      {"powershell.exe -EncodedCommand " + vb::base64::encode_standard(utf16le(script) + "x"), false},  // odd length
      {"powershell.exe -EncodedCommand " + vb::base64::encode_standard(std::string("\x00\xd8", 2) + utf16le(script)),
       false},  // lone surrogate
      {"powershell.exe -EncodedCommand " + encoded.substr(1), false},
      {"powershell.exe -EncodedCommand" + encoded, false},
      {"/home/u/.config/q/claude-key-helper.sh", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ccs::is_bridge_windows_helper(c.command), c.bridge) << c.command;
}

TEST(ClaudeCodeSettings, ClearTakesOutOnlyWhatTheBridgeWrote) {
  ct::ClaudeHome h;
  const fs::path managed = h.policy_dir() / "managed-settings.json";
  const fs::path user = h.cc() / "settings.json";
  // Has to come first: the picker and the rules go into files the bridge already routes, so
  // without this merge the next calls would place nothing.
  ASSERT_TRUE(vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48217"));
  ASSERT_TRUE(pol::apply_model_picker({{"gpt-4o", "Gpt 4o"}}));
  ASSERT_TRUE(pol::apply_permissions({{"mcp__gh"}, {}}));
  ASSERT_TRUE(vb::integration::claude_code_cli::settings::sync_skill_budget(9000));
  // The user's own entries beside the bridge's, and a base URL the user changed.
  auto o = object_at(managed);
  o["model"] = "mine";
  o["env"].as_object()["OTHER"] = "1";
  // The URL no longer has the bridge's value, which makes it the user's and something the clear
  // must leave.
  o["env"].as_object()["ANTHROPIC_BASE_URL"] = "https://elsewhere.example";
  o["permissions"].as_object()["allow"].as_array().push_back("Bash(ls)");
  spit(managed, boost::json::serialize(o));
  // The user's settings name the bridge's Windows helper and hold nothing else of the user's.
  const std::string windows =
      "powershell.exe -EncodedCommand " +
      vb::base64::encode_standard(utf16le("q.exe credential-helper --host claude-code; exit $LASTEXITCODE"));
  // The port differs from the enrolled one, so the file is known as the bridge's by its helper and
  // not by an exact URL match.
  spit(user, R"({"apiKeyHelper": ")" + windows + R"(", "env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:1"}})");

  auto lines = ccs::clear_bridge_settings();
  ASSERT_TRUE(lines) << lines.error().message();
  // The managed file still holds the user's entries and is rewritten; the user's file has nothing
  // left after the clear and is deleted instead of staying behind as "{}".
  EXPECT_EQ(*lines,
            (std::vector<std::string>{"cleaned: " + managed.string() + " (bridge keys)", "removed: " + user.string()}));
  // The helper, the picker, the budget and the "mcp__gh" rule are gone. The second literal needs
  // the "x" delimiter because "Bash(ls)" ends in the two characters that would close a plain raw
  // string.
  EXPECT_EQ(boost::json::serialize(object_at(managed)),
            R"({"env":{"ANTHROPIC_BASE_URL":"https://elsewhere.example","OTHER":"1"},"model":"mine",)"
            R"x("permissions":{"allow":["Bash(ls)"]}})x");
  EXPECT_FALSE(fs::exists(user));
  // This clear takes keys out of Claude Code's own settings files; the bridge's standalone file
  // and helper script are not its to remove.
  EXPECT_TRUE(fs::exists(*ccs::standalone_settings_path()));
  EXPECT_TRUE(fs::exists(*ccs::helper_script_path()));

  // Without a budget record, a budget there is the user's, whatever its type.
  ASSERT_TRUE(pol::forget_recorded_budget());
  // The bridge's helper makes the file eligible for the clear, so the budget survives for want of
  // a record and not because the file was skipped.
  spit(managed, R"({"apiKeyHelper": ")" + *ccs::current_helper_command() +
                    R"(", "env": {"SLASH_COMMAND_TOOL_CHAR_BUDGET": 5000}})");
  ASSERT_TRUE(ccs::clear_bridge_settings());
  EXPECT_EQ(boost::json::serialize(object_at(managed)), R"({"env":{"SLASH_COMMAND_TOOL_CHAR_BUDGET":5000}})");

  // Another program's helper: untouched, even with the bridge's values in "env".
  const std::string foreign =
      R"({"apiKeyHelper": "/opt/other/key.sh", "env": {"CLAUDE_CODE_ATTRIBUTION_HEADER": "0"}})";
  spit(managed, foreign);
  // No lines and identical bytes: the file is not even reformatted.
  EXPECT_EQ(ccs::clear_bridge_settings().value(), std::vector<std::string>{});
  EXPECT_EQ(slurp(managed), foreign);
  // Valid JSON that is not an object is an error, not a file to pass over in silence.
  spit(user, "[1]");
  EXPECT_FALSE(ccs::clear_bridge_settings());
}

}  // namespace

TEST(ClaudeCodeSettings, ClearPutsBackTheHelperAndGatewayTheMergeReplaced) {
  ct::ClaudeHome h;
  const fs::path managed = h.policy_dir() / "managed-settings.json";
  fs::create_directories(h.policy_dir());
  const std::string before =
      R"({"apiKeyHelper":"/usr/local/bin/my-helper","env":{"ANTHROPIC_BASE_URL":"https://llm.mine.example",)"
      R"("MY_VAR":"1"},"theme":"dark"})";
  spit(managed, before);

  // Enrolled twice, as a re-apply does: the second merge finds the bridge's own values.
  ASSERT_TRUE(vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48217"));
  // A second merge must not save the bridge's own helper and URL as the displaced values, or the
  // clear would put those back instead of the user's. The new port makes the second merge differ
  // from the first.
  ASSERT_TRUE(vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48218"));
  EXPECT_EQ(object_at(managed).at("apiKeyHelper").as_string(), *ccs::current_helper_command());

  auto lines = ccs::clear_bridge_settings();
  ASSERT_TRUE(lines) << lines.error().message();
  const auto after = object_at(managed);
  EXPECT_EQ(after.at("apiKeyHelper"), "/usr/local/bin/my-helper");
  // Boost.JSON compares objects without regard to key order, so the restored URL may sit anywhere
  // in "env".
  EXPECT_EQ(after.at("env"), boost::json::parse(R"({"ANTHROPIC_BASE_URL":"https://llm.mine.example","MY_VAR":"1"})"))
      << boost::json::serialize(after);
  EXPECT_EQ(after.at("theme"), "dark");
  // Once the values are back, the record must go, or a later clear could restore them over newer
  // settings.
  EXPECT_FALSE(fs::exists(*vb::config::paths::dirs::bridge_metadata_dir() / "claude-code-displaced.json"));

  // A file the bridge wrote into from nothing still goes whole.
  fs::remove(managed);
  ASSERT_TRUE(vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48217"));
  ASSERT_TRUE(ccs::clear_bridge_settings());
  EXPECT_FALSE(fs::exists(managed));
}
