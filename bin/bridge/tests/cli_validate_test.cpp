// `validate`: the report's verdict and text, the managed-policy lines against
// a private managed-preferences folder, and whole runs through the dispatcher.
#include <gtest/gtest.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/store.hpp>
#include <veltranquist_bridge/validate.hpp>
#include <veltranquist_bridge/validate/policy.hpp>
#include <veltranquist_bridge_testing/config/store/fake.hpp>
#include <veltranquist_json/codec.hpp>

#include "cli_run_support.hpp"
#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace rep = veltranquist_bridge::validate::report;
namespace st = veltranquist_bridge::config::store;
namespace fs = std::filesystem;
using rep::CheckLevel;
using rep::CheckLine;
using vb::fsutil_test::ScopedEnv;
using vb::fsutil_test::spit;
using vb::verdict::Tone;
using vb::verdict::ValidationCode;
using vq_test_gateway::Reply;

// Returns the brand's short name as a std::string, so the expected texts below can be joined with
// + and need no brand name spelled out.
std::string slug() { return std::string(vb::brand::get().slug); }

// Works in two parts: a table fixes how line levels combine into a verdict, then one report is
// rendered twice to fix the text around the lines. The worst level decides. Fail beats Warn
// whatever the order, as in {Info, Fail, Warn} giving Err. An Info beside an Ok changes the tone
// to Unknown but leaves the code Healthy, and a report with no lines is Ok.
TEST(ValidationReport, VerdictAndText) {
  struct Case {
    std::vector<CheckLevel> levels;
    Tone tone;
    ValidationCode code;
  };
  const Case cases[] = {
      {{}, Tone::Ok, ValidationCode::Healthy},
      {{CheckLevel::Ok, CheckLevel::Info}, Tone::Unknown, ValidationCode::Healthy},
      {{CheckLevel::Warn, CheckLevel::Ok}, Tone::Warn, ValidationCode::Attention},
      {{CheckLevel::Info, CheckLevel::Fail, CheckLevel::Warn}, Tone::Err, ValidationCode::Failing},
  };
  for (const auto& c : cases) {
    rep::Report r;
    for (auto l : c.levels) {
      if (l == CheckLevel::Ok) r.ok("a", "b");
      if (l == CheckLevel::Warn) r.warn("a", "b");
      if (l == CheckLevel::Fail) r.fail("a", "b");
      if (l == CheckLevel::Info) r.info("a", "b");
    }
    // finish() is called on an rvalue here and uses up the builder, so the checks below read the
    // finished report and not r.
    const auto report = std::move(r).finish();
    // The extra parentheses keep the comma inside the braces from being read as a separator
    // between macro arguments.
    EXPECT_EQ(report.verdict(), (vb::verdict::Verdict<ValidationCode>{c.tone, c.code})) << c.levels.size();
    // Warnings alone must leave any_failed false; only the case with a Fail line sets it.
    EXPECT_EQ(report.any_failed, c.code == ValidationCode::Failing);
  }
  rep::Report r;
  r.ok("org-plugins path", "/x (scope: system)");
  r.warn("last sync", "never — run `sync`");
  r.info("binary", "b v1");
  // Finishing a copy keeps r usable, so another line can be added to it below. The tags are padded
  // so that labels line up: "  [ok]   " and "  [warn] " are both nine characters wide, and an info
  // line has nine spaces and no tag. A warning still ends in "Result: OK".
  EXPECT_EQ(rep::Report(r).finish().rendered(), slug() +
                                                    " validate\n  [ok]   org-plugins path: /x (scope: system)\n"
                                                    "  [warn] last sync: never — run `sync`\n         binary: b v1\n"
                                                    "\nResult: OK\n");
  // Added to the same r as before, so this one line is what turns the result from OK to FAIL.
  r.fail("config", "bad");
  EXPECT_TRUE(std::move(r).finish().rendered().ends_with(
      "  [fail] config: bad\n\nResult: FAIL — one or more critical checks did not pass.\n"));
  // The JSON form writes the level as a lower-case word, and an info line names its level there
  // although the text form shows no tag for it.
  EXPECT_EQ(veltranquist_json::to_string(CheckLine{CheckLevel::Info, "binary", "b"}),
            R"({"level":"info","label":"binary","value":"b"})");
}

// The summary is built from the stored JSON text alone. Text that does not parse yields a word to
// print, not an error, so the report can still show a last sync line.
TEST(ValidationReport, LastSyncSummary) {
  EXPECT_EQ(vb::validate::summarise_last_sync("{not json"), "unparseable");
  EXPECT_EQ(
      vb::validate::summarise_last_sync(
          R"({"synced_at":"2026-12-01T10:00:00Z","manifest_version":"2026-12-01T09:00:00Z-0a1b2c3d","mcp_server_count":3})"),
      "2026-12-01T10:00:00Z (manifest 2026-12-01T09:00:00Z-0a1b2c3d, 3 MCP server(s))");
  // A non-empty host_failures puts "partial" and the host names in front and changes "manifest" to
  // "last applied manifest". The record has no mcp_server_count, and the summary counts that as 0.
  EXPECT_EQ(
      vb::validate::summarise_last_sync(
          R"({"synced_at":"t","manifest_version":"2026-12-01T09:00:00Z-0a1b2c3d","host_failures":["codex"]})"),
      "partial — 1 host(s) failed (codex); t (last applied manifest 2026-12-01T09:00:00Z-0a1b2c3d, 0 MCP server(s))");
}

// The Claude Desktop values as the preferences system answers them.
struct Prefs {
  // Lives as long as the Prefs object, so values given to set() stay in force for each later
  // lines() call.
  st::fake::FakeConfigStore store;
  void set(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [k, v] : values) store.set_managed_value(k, v);
  }
  // The lines whose label is `label`, as "level value".
  std::vector<std::string> lines(const std::string& label) {
    // A fresh report for each call keeps lines from an earlier check out of the answer. An empty
    // result therefore means that the check wrote no line with this label, which the tests tell
    // apart from a line saying "absent".
    vb::validate::report::Report r;
    vb::validate::policy::check_managed_policy(r, store);
    std::vector<std::string> out;
    for (const auto& l : r.current().lines)
      if (l.label == label) out.push_back(std::string(vb::verdict::to_text(l.level)) + " " + l.value);
    return out;
  }
};

// Runs the same policy check in stages: with no managed preferences, with a preferences file but
// no values, with a mix of good and bad values, and last with an empty Claude Code settings file.
// Each stage builds on the folder and the store left by the one before.
TEST(ValidateManagedPolicy, RequiredAndExpectedKeys) {
  vb::home_test::TempHome home;
  // Points the bridge's system root at the temporary home, so the machine's own managed
  // preferences and policy folders do not affect the result.
  ScopedEnv root(vb::brand::get().env("SYSTEM_ROOT"), home.dir.path().string());
  Prefs prefs;
  // Claude Desktop has no Linux release: without its managed preferences only
  // Claude Code's folder is checked.
  EXPECT_EQ(prefs.lines("claude desktop policy"),
            (std::vector<std::string>{"info not applicable on this platform (Claude Desktop has no Linux release)"}));
  // No line at all, as opposed to a failing one: the individual keys are not examined while Claude
  // Desktop counts as not applicable.
  EXPECT_TRUE(prefs.lines("policy inferenceGatewayApiKey").empty());
  EXPECT_EQ(prefs.lines("claude code policy dir"), (std::vector<std::string>{"ok absent"}));
  // The file is empty because its presence is what switches the key checks on. The values come
  // from the fake store, which still holds none.
  vb::fsutil_test::spit_into(home.dir.path() / "Library/Managed Preferences/com.anthropic.claudefordesktop.plist", "");
  EXPECT_TRUE(prefs.lines("claude desktop policy").empty());
  // The same kind of gap is graded by key: a missing gateway key fails, a missing server list or
  // update setting warns, and a missing builtinToolPolicy is fine.
  EXPECT_EQ(prefs.lines("policy inferenceGatewayApiKey"),
            (std::vector<std::string>{
                "fail missing — Cowork cannot authenticate to the gateway. Sync and approve the admin prompt."}));
  EXPECT_EQ(prefs.lines("policy managedMcpServers"), (std::vector<std::string>{"warn not written — sync"}));
  EXPECT_EQ(prefs.lines("policy disableAutoUpdates"), (std::vector<std::string>{"warn not set — sync to enforce"}));
  EXPECT_EQ(prefs.lines("policy builtinToolPolicy"), (std::vector<std::string>{"ok absent"}));
  EXPECT_TRUE(prefs.lines("policy workspace roots").empty());
  EXPECT_EQ(prefs.lines("claude code policy dir"), (std::vector<std::string>{"ok absent"}));

  // The key is three spaces, which must count as missing and not as set. The other values each
  // reach a different outcome below.
  prefs.set({{"inferenceGatewayApiKey", "   "},
             {"inferenceProvider", "gateway"},
             {"disableAutoUpdates", "true"},
             {"disableNonessentialServices", "true"},
             {"builtinToolPolicy", "{\"Bash\":\"deny\"}"},
             {"disabledBuiltinTools", "WebFetch"}});
  // Twelve characters are exactly "fail missing", so only the level and first word are compared
  // here.
  EXPECT_EQ(prefs.lines("policy inferenceGatewayApiKey").front().substr(0, 12), "fail missing");
  EXPECT_EQ(prefs.lines("policy inferenceProvider"), (std::vector<std::string>{"ok set"}));
  EXPECT_EQ(prefs.lines("policy disableAutoUpdates"), (std::vector<std::string>{"info true"}));
  // "true" is merely reported for disableAutoUpdates, but this key is compared with a required
  // value of false, so the same text fails.
  EXPECT_EQ(prefs.lines("policy disableNonessentialServices"),
            (std::vector<std::string>{"fail is true, expected false — sync to correct"}));
  // Denying Bash in the policy is a failure because it takes away the Cowork shell; disabling
  // WebFetch through the other key is only reported.
  EXPECT_EQ(prefs.lines("policy builtinToolPolicy"),
            (std::vector<std::string>{"fail names Bash ({\"Bash\":\"deny\"}) — Cowork shell denied; remove it"}));
  EXPECT_EQ(prefs.lines("policy disabledBuiltinTools"), (std::vector<std::string>{"info WebFetch"}));

  // An empty managed-settings file and no MCP policy of the bridge's.
  const fs::path dir = vb::config::paths::claude_code_policy_dir();
  fs::create_directories(dir);
  // Only blanks and a newline: the check must treat this as an empty settings file and report it
  // as ok, with its path, and not as broken JSON.
  spit(dir / "managed-settings.json", "  \n");
  EXPECT_EQ(prefs.lines("claude code policy dir"),
            (std::vector<std::string>{"ok " + (dir / "managed-settings.json").string() +
                                      " is empty (Claude Code reads it as {})"}));
}

TEST(ValidateManagedPolicy, WorkspaceFolders) {
  Prefs prefs;
  // Feeds the JSON text straight to the folder check, without a store, and returns every line in
  // report order as "level value".
  auto folders = [&](const std::string& json) {
    vb::validate::report::Report r;
    vb::validate::policy::check_workspace_folders(r, std::optional<std::string>(json));
    std::vector<std::string> out;
    for (const auto& l : r.current().lines) out.push_back(std::string(vb::verdict::to_text(l.level)) + " " + l.value);
    return out;
  };
  // The entry without a path is reported first and on its own; the two good entries are still
  // listed after it. Since "~" is among them, the list is only info.
  auto home_and_bad = folders(R"([{"path":"~"},{"path":"/work","mode":"rw"},{"nope":1}])");
  ASSERT_EQ(home_and_bad.size(), 2u);
  // Singular wording for one dropped entry. The check stops at the opening bracket, so the detail
  // that follows it is left open.
  EXPECT_TRUE(home_and_bad[0].starts_with("fail 1 entry Claude Desktop drops as malformed: {\"nope\":1} ("))
      << home_and_bad[0];
  EXPECT_EQ(home_and_bad[1], "info ~, /work");
  // One entry has no path and the other has a number for it, so both are dropped and the wording
  // turns plural. Only /srv is left, and without the home folder the remaining list becomes a
  // warning.
  auto two_bad = folders(R"([{"nope":1},{"path":7},{"path":"/srv"}])");
  EXPECT_TRUE(two_bad[0].starts_with("fail 2 entries Claude Desktop drops")) << two_bad[0];
  EXPECT_EQ(two_bad[1],
            "warn /srv — home is not allowed, so the Claude Code tab refuses every folder outside it. Sync.");
  // An empty list is not the same as no setting: it allows nothing, so it fails.
  EXPECT_EQ(folders("[]"),
            (std::vector<std::string>{"fail no valid entry — the Claude Desktop Code tab blocks every folder. Sync."}));
  EXPECT_TRUE(folders("{}").front().starts_with("fail allowedWorkspaceFolders is not a folder list: "));
}

// Drives the whole command with a reachable gateway and a readable configuration, so that the
// unpinned key is the failing line that matters. Later the configuration is broken to see which
// lines disappear.
TEST(ValidateCommand, UnpinnedKeyFailsTheRun) {
  vb::home_test::TempHome home;
  ScopedEnv root(vb::brand::get().env("SYSTEM_ROOT"), home.dir.path().string());
  ScopedEnv org(vb::brand::get().env("ORG_PLUGINS_SYSTEM"), (home.dir.path() / "org-plugins").string());
  home.write_config("gateway_url = \"" + home.origin() + "\"\n");
  home.gw().on("GET", "/health", Reply::text(200, "ok"));
  // Only "alpha" is a plugin folder. The dot folder and the loose file must be passed over, which
  // gives "plugins on disk: 1" below.
  fs::create_directories(home.dir.path() / "org-plugins" / "alpha");
  fs::create_directories(home.dir.path() / "org-plugins" / ".hidden");
  spit(home.dir.path() / "org-plugins" / "loose.txt", "x");
  auto o = vb::cli_test::run({"validate"});
  EXPECT_EQ(o.status, 1);
  // Stops after the "v", so the test does not depend on the version number.
  EXPECT_TRUE(o.out.starts_with(slug() + " validate\n         binary: " + slug() + " v")) << o.out;
  // Each line is searched for separately, so the test fixes their text but not their order.
  for (const std::string& line : std::vector<std::string>{
           "  [ok]   org-plugins path: " + (home.dir.path() / "org-plugins").string() + " (scope: system)\n",
           "  [warn] last sync: never — run `sync`\n", "  [ok]   plugins on disk: 1\n",
           "  [ok]   gateway_url: " + home.origin() + "\n", "  [ok]   gateway /health: reachable\n",
           std::string("  [warn] cached token: absent, expired, or minted for another gateway — helper will probe "
                       "providers on next run\n"),
           std::string("  [fail] pinned manifest pubkey: not pinned — provide it out of band via MDM (`install --apply "
                       "--pubkey "
                       "<base64>`) or rerun `sync --allow-tofu`\n")})
    EXPECT_NE(o.out.find(line), std::string::npos) << line << o.out;
  EXPECT_TRUE(o.out.ends_with("\nResult: FAIL — one or more critical checks did not pass.\n"));
  // An extra argument is a usage error, status 64, which keeps it apart from a failed check,
  // status 1.
  EXPECT_EQ(vb::cli_test::run({"validate", "now"}).status, 64);

  // A configuration that does not load: two identical config lines, no gateway lines.
  home.write_config("gateway_url = = \n");
  auto broken = vb::cli_test::run({"validate"});
  EXPECT_EQ(broken.status, 1);
  // No gateway address can be read from this file, so the health line must be left out altogether.
  EXPECT_EQ(broken.out.find("gateway /health"), std::string::npos);
  const auto first = broken.out.find("  [fail] config: ");
  ASSERT_NE(first, std::string::npos) << broken.out;
  // The search starts one character past the first match, so that it cannot find the same line
  // again.
  EXPECT_NE(broken.out.find("  [fail] config: ", first + 1), std::string::npos) << broken.out;
}

}  // namespace
