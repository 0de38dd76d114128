// Each agent's home starts with the user's own entries of every kind the
// bridge writes there, names shared with the organisation's included; the
// host writer then runs sync, re-sync, disable, re-enable and the uninstall's
// host cleanup. After every step the user's entries are as they were, byte for
// byte, and the agent's released CLI (installed by scripts/setup.sh) still
// lists them; after the uninstall nothing of the bridge's is left: no file, no
// entry, no token.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/sync.hpp>
#include <veltranquist_bridge/integration/codex/sync.hpp>
#include <veltranquist_bridge/integration/opencode/sync.hpp>
#include <veltranquist_bridge/integration/uninstall.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/apply/hosts.hpp>
#include <veltranquist_json/codec.hpp>

#include "fsutil_test_support.hpp"
#include "host_writer_test_support.hpp"
#include "program_run_support.hpp"
#include "tree_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fs = std::filesystem;
namespace ft = vb::fsutil_test;
namespace pt = vb::program_test;
using veltranquist_models::HostKind;
using veltranquist_models::bridge::manifest::SignedManifest;

namespace {

// The lifecycle test runs these in declaration order on one Machine, so a step starts from
// whatever the one before it left on disk. Disable has a second use: the test passes it to the
// agent view before the first sync, because a home the bridge has not touched yet should look like
// a disabled one, with the user's entries and none of the organisation's.
enum class Step { Sync, Resync, Disable, Reenable, Uninstall };
const char* step_name(Step s) {
  switch (s) {
    case Step::Sync: return "sync";
    case Step::Resync: return "re-sync";
    case Step::Disable: return "disable";
    case Step::Reenable: return "re-enable";
    case Step::Uninstall: return "uninstall";
  }
  // Reached for a value outside the enumerators, which a switch without a default lets through;
  // without this return the function would run off its end, which is undefined behaviour.
  return "?";
}
// Decides two things that must agree: whether Machine::run names the host in `enabled_hosts`, and
// whether the agent views expect the organisation's entries. Disable and Uninstall share one
// expectation, that those entries are gone.
bool enabled_after(Step s) { return s == Step::Sync || s == Step::Resync || s == Step::Reenable; }

// Digests in the manifest are computed from the same constants that stage_plugin writes to disk,
// so editing one of those constants keeps manifest and staged file in step.
std::string sha(const std::string& bytes) { return vb::hash::sha256_hex(std::string_view(bytes)); }

// The value at `dotted` ("a.b"; segments may hold "@") of a JSON file, compact; "" when absent.
std::string json_entry(const fs::path& file, const std::vector<std::string>& path) {
  // A missing file reads like a missing member, so a file deleted by a step shows up as a
  // difference from the kept text instead of an exception from the parser.
  std::error_code ec;
  if (!fs::exists(file, ec)) return "";
  auto doc = boost::json::parse(ft::slurp(file));
  // Walks down by pointer without copying subtrees. Keys come as separate segments, so none has to
  // be split: {"plugins", "x@m"} steps into `plugins` and then to the array stored under `x@m`.
  const boost::json::value* at = &doc;
  for (const auto& key : path) {
    if (!at->is_object() || !at->as_object().contains(key)) return "";
    at = &at->as_object().at(key);
  }
  // Serialising drops the file's whitespace but keeps member order, so reindenting the file passes
  // while reordering members inside the entry does not. A stored empty string comes out as two
  // quote characters and stays distinct from the empty result for an absent member.
  return boost::json::serialize(*at);
}

const std::string kPluginManifest = R"({"name":"p","description":"Org plugin","version":"1.0.0"})";
// Shares its path, agents/review.md, with a file seed_opencode writes. The bodies differ, "Review
// the change." here and "Mine." there, which is how opencode_view tells whose agent was loaded.
const std::string kAgent = "---\ndescription: Reviews changes\n---\nReview the change.\n";
const std::string kHelper = "---\ndescription: Helps\n---\nHelp.\n";
const std::string kTool = "export const OrgTool = async () => ({});\n";
const std::string kTheme = R"({"$schema":"https://opencode.ai/theme.json","theme":{"primary":"#111111"}})";

// One manifest for every host: plugin "p" in marketplaces "m" (the user has a
// marketplace of that id) and "org", skills, two managed MCP servers ("Foo
// Bar" is "foo-bar", a name the user also uses) and a rule for OpenCode.
std::string manifest_json(const std::vector<HostKind>& enabled) {
  // Path, digest and size of a file come from one pair, so they cannot drift apart;
  // agents/review.md gets size 56 and agents/helper.md size 33, the byte lengths of kAgent and
  // kHelper. The text is joined by hand without escaping, so paths here must not hold quotes or
  // backslashes.
  std::string files;
  for (const auto& [path, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"agents/review.md", kAgent},
                                                        {"agents/helper.md", kHelper},
                                                        {"hosts/opencode/plugins/tool.ts", kTool},
                                                        {"hosts/opencode/themes/org-dark.json", kTheme}}) {
    if (!files.empty()) files += ",";
    files +=
        R"({"path":")" + path + R"(","sha256":")" + sha(bytes) + R"(","size":)" + std::to_string(bytes.size()) + "}";
  }
  // An empty `enabled` leaves `"enabled_hosts":[]`, which is the form the disable step sends; the
  // plugins, servers, skills and rule stay in the manifest regardless.
  std::string hosts;
  for (HostKind k : enabled)
    hosts += (hosts.empty() ? "\"" : ",\"") + std::string(veltranquist_models::bridge::host::as_str(k)) + "\"";
  // Both marketplaces carry plugin `p`, so when `m` is skipped because the user owns that id, the
  // plugin is still offered as `p@org`. In `cli_defaults`, `share` meets a value the user has set
  // and `autoupdate` one the user has not, which gives opencode_view both outcomes to check. The
  // theme's `sha` is the digest of the same bytes listed under the plugin's files.
  return R"({"manifest_version":"2026-12-17T00:00:00Z-0123abcd","issued_at":"2026-12-17T00:00:00Z",)"
         R"("not_before":"2026-12-17T00:00:00Z","user_id":"user-1","revocations":[],"enabled_hosts":[)" +
         hosts +
         "],"
         R"("plugins":[{"id":"p","version":"1.0.0","sha256":")" +
         std::string(64, 'a') + R"(","files":[)" + files +
         "]}],"
         R"("managed_mcp_servers":[{"name":"Foo Bar","url":"https://mcp.example/foo"},)"
         R"({"name":"github","url":"https://mcp.example/github"}],)"
         R"("skills":[{"id":"code-review","name":"Code Review","description":"Reviews code","file_path":"SKILL.md",)"
         R"("sha256":")" +
         std::string(64, 'b') +
         R"(","instructions":"Review it.\n","plugins":["p"]},)"
         R"({"id":"triage","name":"Triage","description":"Triages","file_path":"SKILL.md","sha256":")" +
         std::string(64, 'c') +
         R"(","instructions":"Triage it.\n","plugins":["p"]}],)"
         R"("rules":[{"id":"r1","name":"Be kind","description":"d","file_path":"r.md","sha256":")" +
         std::string(64, 'd') +
         R"(","instructions":"Always be kind.","hosts":["opencode"]}],)"
         R"("marketplaces":[{"id":"m","name":"M","plugin_ids":["p"]},{"id":"org","name":"Org","plugin_ids":["p"],)"
         R"("opencode":{"themes":[{"name":"org-dark","sha":")" +
         sha(kTheme) +
         R"("}],"default_theme":"org-dark",)"
         R"("cli_defaults":{"share":"manual","autoupdate":false}}}]})";
}

// Decoding goes through the JSON codec, so a slip in the hand-joined text surfaces here: the throw
// carries the codec's message and GoogleTest reports it as a failure of the running test.
SignedManifest manifest_for(const std::vector<HostKind>& enabled) {
  auto m = veltranquist_json::from_str<SignedManifest>(manifest_json(enabled));
  if (!m) throw std::runtime_error(m.error().message());
  return *m;
}

// The user's entry that must survive: a whole file, or one JSON member of a file.
struct UserEntry {
  fs::path file;
  std::vector<std::string> json_path;  // empty: the file's bytes

  // Identifies the entry in the map of kept texts, so several members of one file stay apart: the
  // user's server gives ".../opencode.json#/mcp/servers/foo-bar", while a whole file ends in a
  // bare "#".
  std::string key() const {
    std::string out = file.string() + "#";
    for (const auto& k : json_path) out += "/" + k;
    return out;
  }
};

// One temporary machine: HOME, XDG folders, the agents' homes and the system
// root below one folder in /var/tmp (Codex refuses homes under /tmp).
class Machine {
 public:
  // The environment members are initialised before the body runs, so the context started there
  // already sees the temporary home and system root instead of the real ones.
  Machine()
      : home_("HOME", (dir_ / "home").string()),
        cfg_("XDG_CONFIG_HOME", (dir_ / "home/.config").string()),
        data_("XDG_DATA_HOME", (dir_ / "home/.local/share").string()),
        state_("XDG_STATE_HOME", (dir_ / "home/.local/state").string()),
        cache_("XDG_CACHE_HOME", (dir_ / "home/.cache").string()),
        claude_("CLAUDE_CONFIG_DIR", (dir_ / "home/.claude").string()),
        codex_("CODEX_HOME", (dir_ / "home/.codex").string()),
        hermes_("HERMES_HOME", (dir_ / "home/.hermes").string()),
        root_(vb::brand::get().env("SYSTEM_ROOT"), (dir_ / "sys").string()),
        config_var_(vb::brand::get().env("CONFIG"), std::nullopt) {
    fs::create_directories(dir_ / "home");
    stage_plugin();
    auto ctx = vb::BridgeContext::start(vb::ProxyMode::Attach);
    // A constructor cannot use GoogleTest's fatal assertions, which return from the function, so a
    // failed start is thrown and ends the test before `ctx_` is dereferenced.
    if (!ctx) throw std::runtime_error("context did not start");
    ctx_ = *ctx;
  }

  fs::path root() const { return dir_.path(); }
  fs::path home() const { return dir_ / "home"; }
  fs::path claude() const { return home() / ".claude"; }
  fs::path opencode() const { return home() / ".config/opencode"; }
  fs::path codex() const { return home() / ".codex"; }
  // Lies beside the home, not inside it, so the scans of an agent's home do not count the staged
  // plugin files as leftovers.
  fs::path staged() const { return dir_ / "staged"; }
  const vb::proxy::LoopbackEndpoint& loopback() const { return loopback_; }

  // Runs one step for `writer` as the sync run's host pass does, or the uninstall's host cleanup.
  std::vector<std::string> run(Step step, const vb::host_sync::HostSync& writer, HostKind kind) {
    // The cleanup gets the context alone, neither the writer nor a manifest, so it has to find
    // what earlier steps wrote without help from the test case.
    if (step == Step::Uninstall) return vb::integration::uninstall::clear_hosts(*ctx_);
    // Disabling sends the same organisation content with no host enabled. Whatever disappears in
    // that step therefore follows from the host list, not from content missing in the manifest.
    const auto manifest = manifest_for(enabled_after(step) ? std::vector<HostKind>{kind} : std::vector<HostKind>{});
    const vb::host_sync::ApplyContext ctx{*ctx_, manifest, staged(), servers_, loopback_, ctx_->mcp_registry()};
    const std::vector<const vb::host_sync::HostSync*> writers{&writer};
    // block_on hands back the finished pass, so the manifest, context and writer list, all locals
    // of this function, outlive the work that uses them.
    auto pass = vb::runtime::block_on(ctx_->runtime(),
                                      vb::sync::apply::hosts::run_pass(
                                          ctx, writers, [](const auto&) { return false; }, [](const auto&) {}));
    std::vector<std::string> out;
    // ADD_FAILURE does not stop the test: all failures of the pass are recorded, and the caller
    // still gets the warnings to compare. Failures are not part of the returned list.
    for (const auto& f : pass.failures) ADD_FAILURE() << step_name(step) << ": " << f.error;
    for (const auto& w : pass.warnings) out.push_back(w.message);
    return out;
  }

  // Every token the bridge could have written for an agent.
  std::vector<std::string> tokens() const {
    // The raw secret must equal the one the loopback() test helper builds, 43 times `s`; if the
    // helper changes, this line has to change with it or the leftover search looks for the wrong
    // text.
    std::vector<std::string> out{std::string(43, 's')};
    for (HostKind k : {HostKind::ClaudeCode, HostKind::OpenCode, HostKind::CodexCli, HostKind::Hermes}) {
      auto bearer = loopback_.host_bearer(k);
      // Keeps what follows the first space, so "Scheme abc" gives "abc" and a token stored without
      // its scheme is found too. With no space, find returns npos, npos + 1 wraps to 0 and the
      // whole string is kept.
      if (bearer) out.push_back(bearer->substr(bearer->find(' ') + 1));
    }
    // The hook token is derived for a plugin id, so the id here has to match the one plugin in the
    // manifest, `p`.
    if (auto hook = loopback_.hook_bearer(veltranquist_identifiers::PluginId::try_new("p").value()))
      out.push_back(hook->substr(hook->find(' ') + 1));
    return out;
  }

 private:
  void stage_plugin() {
    // The folder carries the plugin's id, and the paths below it repeat those in the manifest's
    // `files` list. A file added to that list needs a staged copy here with the same bytes.
    const fs::path p = staged() / "p";
    ft::spit_into(p / ".claude-plugin/plugin.json", kPluginManifest);
    ft::spit_into(p / "skills/code-review/SKILL.md",
                  "---\nname: code-review\ndescription: Reviews code\n---\nReview it.\n");
    ft::spit_into(p / "agents/review.md", kAgent);
    ft::spit_into(p / "agents/helper.md", kHelper);
    ft::spit_into(p / "hosts/opencode/plugins/tool.ts", kTool);
    ft::spit_into(p / "hosts/opencode/themes/org-dark.json", kTheme);
  }

  // Members are initialised in declaration order, whatever the constructor's list says. TMPDIR has
  // to be set before `dir_` picks its place, and `dir_` has to exist before the variables below
  // take paths from it. Destruction runs in reverse, so the context goes while the variables and
  // the folder are still there.
  ft::ScopedEnv tmpdir_{"TMPDIR", "/var/tmp"};
  ft::TempDir dir_;
  ft::ScopedEnv home_, cfg_, data_, state_, cache_, claude_, codex_, hermes_, root_, config_var_;
  std::shared_ptr<vb::BridgeContext> ctx_;
  // Passed to the writers in the ApplyContext: plugin `p` is tied to `github`, while the
  // manifest's other server, `Foo Bar`, is listed for no plugin.
  std::map<std::string, std::vector<std::string>> servers_{{"p", {"github"}}};
  vb::proxy::LoopbackEndpoint loopback_ = vb::host_writer_test::loopback(48231);
};

// One agent's part: the user's files, the entries to keep, what the agent's
// CLI must list, and the bridge's writer.
struct HostCase {
  std::string name;
  HostKind kind;
  // Not owned: host_cases fills it with the address of the writer's shared instance, so copies of
  // a HostCase point to the same writer.
  const vb::host_sync::HostSync* writer;
  std::string cli;                                     // in QUENVAR_AGENTS_BIN
  std::function<fs::path(const Machine&)> agent_home;  // scanned for leftovers
  // Writes the user's files and returns the entries to compare after each step. It has to run
  // before anything else touches the home; an empty result, as for Codex, means that the checks
  // sit in the agent view and in the final comparison instead.
  std::function<std::vector<UserEntry>(const Machine&)> seed;
  // Checks the agent's own view after `step`.
  std::function<void(const Machine&, const fs::path& cli, Step step)> agent_view;
  // Warnings every enabled step raises: the clashes, each named once.
  std::vector<std::string> clash_warnings;
  // The agent's JSON files the bridge edits: after the uninstall they hold the
  // user's members and nothing else.
  std::function<std::vector<fs::path>(const Machine&)> edited_json;
};

std::vector<std::string> claude_env(const Machine& m) { return pt::claude_env(m.home(), m.claude()); }

pt::ProgramRun claude(const Machine& m, const fs::path& cli, std::vector<std::string> args) {
  args.insert(args.begin(), cli.string());
  return pt::run_program(m.root(), args, claude_env(m));
}

std::vector<UserEntry> seed_claude(const Machine& m) {
  const fs::path plugins = m.claude() / "plugins";
  // The user's marketplace "m", cloned outside the agent's home and linked in.
  const fs::path outside = m.root() / "my-marketplace";
  ft::spit_into(
      outside / ".claude-plugin/marketplace.json",
      R"({"name":"m","owner":{"name":"Me"},"plugins":[{"name":"x","source":"./plugins/x","description":"Mine"}]})");
  ft::spit_into(outside / "plugins/x/.claude-plugin/plugin.json",
                R"({"name":"x","description":"Mine","version":"1.0.0"})");
  ft::spit_into(outside / "plugins/x/skills/mine/SKILL.md", "---\nname: mine\ndescription: Mine\n---\nMine.\n");
  // create_symlink does not create missing parent folders, so the `marketplaces` folder has to
  // come first.
  fs::create_directories(plugins / "marketplaces");
  // A writer that followed this link would change the user's clone outside the agent's home, where
  // the home scan does not look; that is why files below `outside` are among the returned entries.
  fs::create_symlink(outside, plugins / "marketplaces/m");
  ft::spit_into(plugins / "cache/m/x/1.0.0/.claude-plugin/plugin.json",
                R"({"name":"x","description":"Mine","version":"1.0.0"})");
  ft::spit_into(plugins / "known_marketplaces.json",
                R"({"m":{"source":{"source":"directory","path":")" + outside.string() + R"("},"installLocation":")" +
                    outside.string() + R"(","lastUpdated":"2026-01-01T00:00:00.000Z"}})");
  ft::spit_into(
      plugins / "installed_plugins.json",
      R"({"version":2,"plugins":{"x@m":[{"scope":"user","installPath":")" + (plugins / "cache/m/x/1.0.0").string() +
          R"(","version":"1.0.0","installedAt":"2026-01-01T00:00:00.000Z","lastUpdated":"2026-01-01T00:00:00.000Z"}]}})");
  ft::spit_into(
      m.claude() / "settings.json",
      R"({"theme":"dark","enabledPlugins":{"x@m":true},"extraKnownMarketplaces":{"m":{"source":{"source":"directory","path":")" +
          outside.string() + R"("}}}})");
  // The user's own MCP server named like a managed one.
  ft::spit_into(m.claude() / ".claude.json",
                R"({"mcpServers":{"github":{"type":"stdio","command":"/bin/true","args":[]}}})");
  // Shared JSON files are tracked member by member, because the organisation's entries sit beside
  // the user's while the host is enabled. Files that belong wholly to the user have an empty path
  // and are compared by their bytes.
  return {{plugins / "known_marketplaces.json", {"m"}},
          {plugins / "installed_plugins.json", {"plugins", "x@m"}},
          {m.claude() / "settings.json", {"theme"}},
          {m.claude() / "settings.json", {"enabledPlugins", "x@m"}},
          {m.claude() / "settings.json", {"extraKnownMarketplaces", "m"}},
          {m.claude() / ".claude.json", {"mcpServers", "github"}},
          {plugins / "cache/m/x/1.0.0/.claude-plugin/plugin.json", {}},
          {outside / ".claude-plugin/marketplace.json", {}},
          {outside / "plugins/x/.claude-plugin/plugin.json", {}},
          {outside / "plugins/x/skills/mine/SKILL.md", {}}};
}

void claude_view(const Machine& m, const fs::path& cli, Step step) {
  const auto list = claude(m, cli, {"plugin", "list", "--json"});
  // A fatal assertion leaves this function but not the test that called it, so the remaining steps
  // still run after a failed listing.
  ASSERT_EQ(list.status, 0) << step_name(step) << ": " << list.err;
  EXPECT_EQ(pt::listed_plugin(list, "x@m"), std::optional<bool>(true)) << step_name(step) << ": " << list.out;
  // The optional separates three cases: absent, listed but off, and listed and on. A `p@org` that
  // is listed but off fails at each step, as it is neither the `true` wanted while enabled nor the
  // absence wanted otherwise.
  EXPECT_EQ(pt::listed_plugin(list, "p@org"), enabled_after(step) ? std::optional<bool>(true) : std::nullopt)
      << step_name(step) << ": " << list.out;
  const auto mcp = claude(m, cli, {"mcp", "list"});
  ASSERT_EQ(mcp.status, 0) << step_name(step) << ": " << mcp.err;
  // The command shows whose server holds the shared name: the user's `github` is a local
  // /bin/true, the manifest's is an https address.
  EXPECT_NE(mcp.out.find("github: /bin/true"), std::string::npos) << step_name(step) << ": " << mcp.out;
}

// Four of these clash with the organisation's content and match the four OpenCode warnings in
// host_cases: server `foo-bar`, agent `review`, skill `code-review` and plugin file `p-tool.ts`.
// The others, such as `own-tool` and `own.js`, have names of their own and show that unrelated
// entries are left alone.
std::vector<UserEntry> seed_opencode(const Machine& m) {
  const fs::path d = m.opencode();
  ft::spit_into(d / "opencode.json",
                "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"username\": \"tester\",\n"
                "  \"share\": \"disabled\",\n"
                "  \"mcp\": {\n    \"servers\": {\n      \"foo-bar\": {\n        \"type\": \"local\",\n"
                "        \"command\": [\"true\"],\n        \"enabled\": false\n      },\n"
                "      \"own-tool\": {\n        \"type\": \"local\",\n        \"command\": [\"true\"],\n"
                "        \"enabled\": false\n      }\n    }\n  }\n}\n");
  ft::spit_into(d / "agents/review.md", "---\nmode: primary\ndescription: My reviewer\n---\nMine.\n");
  ft::spit_into(d / "agents/mine.md", "---\nmode: subagent\ndescription: Mine\n---\nMine.\n");
  ft::spit_into(d / "skills/code-review/SKILL.md", "---\nname: code-review\ndescription: My review\n---\nMine.\n");
  ft::spit_into(d / "skills/mine/SKILL.md", "---\nname: mine\ndescription: Mine\n---\nMine.\n");
  ft::spit_into(d / "plugins/p-tool.ts", "export const MyTool = async () => ({});\n");
  ft::spit_into(d / "plugins/own.js", "export const Own = async () => ({});\n");
  // Not among the returned entries, so its text may differ between steps; the comparison with the
  // home's first snapshot after the uninstall still requires the original bytes.
  ft::spit_into(d / "AGENTS.md", "# My notes\n");
  return {{d / "opencode.json", {"username"}},
          {d / "opencode.json", {"share"}},
          {d / "opencode.json", {"mcp", "servers", "foo-bar"}},
          {d / "opencode.json", {"mcp", "servers", "own-tool"}},
          {d / "agents/review.md", {}},
          {d / "agents/mine.md", {}},
          {d / "skills/code-review/SKILL.md", {}},
          {d / "skills/mine/SKILL.md", {}},
          {d / "plugins/p-tool.ts", {}},
          {d / "plugins/own.js", {}}};
}

boost::json::object opencode_config(const Machine& m, const fs::path& cli, Step step) {
  const pt::ProgramRun run = pt::run_program(
      m.root(), {cli.string(), "debug", "config", "--pure"},
      {"HOME=" + m.home().string(), "XDG_CONFIG_HOME=" + (m.home() / ".config").string(),
       "XDG_DATA_HOME=" + (m.home() / ".local/share").string(), "XDG_CACHE_HOME=" + (m.home() / ".cache").string(),
       "XDG_STATE_HOME=" + (m.home() / ".local/state").string(), "PATH=/usr/bin:/bin"});
  // Fatal assertions work only in functions returning void, so a bad exit status is recorded here
  // and parsing is tried anyway.
  EXPECT_EQ(run.status, 0) << step_name(step) << ": " << run.err;
  // Skips text printed before the JSON: with "log\n{...}" parsing starts at index 4. Without a
  // brace, find gives npos, min turns that into the length, and the parser rejects an empty
  // string, where substr(npos) would have thrown a range error instead.
  auto parsed = boost::json::parse(run.out.substr(std::min(run.out.find('{'), run.out.size())));
  return parsed.as_object();
}

void opencode_view(const Machine& m, const fs::path& cli, Step step) {
  const auto loaded = opencode_config(m, cli, step);
  // The seed nests servers under `mcp.servers`, whereas the configuration the CLI prints is read
  // with the names directly below `mcp`. These references point into `loaded`, which has to stay
  // alive beside them.
  const auto& mcp = loaded.at("mcp").as_object();
  EXPECT_EQ(mcp.at("foo-bar").at("type"), "local") << step_name(step);  // the user's, not the bridge's
  EXPECT_TRUE(mcp.contains("own-tool")) << step_name(step);
  EXPECT_EQ(mcp.contains("github"), enabled_after(step)) << step_name(step);
  const auto& agents = loaded.at("agent").as_object();
  EXPECT_EQ(agents.at("review").at("prompt"), "Mine.") << step_name(step);
  EXPECT_TRUE(agents.contains("mine")) << step_name(step);
  EXPECT_EQ(agents.contains("helper"), enabled_after(step)) << step_name(step);
  EXPECT_EQ(loaded.at("username"), "tester");
  EXPECT_EQ(loaded.at("share"), "disabled") << step_name(step);  // the user's, not the organisation's default
  // The user's file does not set this key, so its presence alone shows the organisation's default
  // arriving when the host is enabled and leaving again when it is not.
  EXPECT_EQ(loaded.contains("autoupdate"), enabled_after(step)) << step_name(step);
}

// The comments, trailing remarks and blank lines matter: the final check compares the file byte
// for byte, so a writer that parsed the TOML and wrote it out again without them would fail.
const std::string kCodexUser =
    "# my settings\n"
    "model = \"o3\"  # keep this\n"
    "\n"
    "[mcp_servers.mine]\n"
    "command = \"my-server\"\n"
    "args = [\"--flag\"]\n"
    "\n"
    "[mcp_servers.foo-bar]  # my own, same name as the organisation's\n"
    "command = \"my-foo\"\n";

std::vector<UserEntry> seed_codex(const Machine& m) {
  ft::spit_into(m.codex() / "config.toml", kCodexUser);
  return {};  // the file's text is checked below: its user lines stay as they are
}

pt::ProgramRun codex(const Machine& m, const fs::path& cli, std::vector<std::string> args) {
  args.insert(args.begin(), cli.string());
  return pt::run_program(
      m.root(), args,
      {"HOME=" + m.home().string(), "CODEX_HOME=" + m.codex().string(), "TMPDIR=/tmp", "PATH=/usr/bin:/bin"});
}

void codex_view(const Machine& m, const fs::path& cli, Step step) {
  const std::string text = ft::slurp(m.codex() / "config.toml");
  // The user's text is looked for in three separate blocks, so the bridge may add lines between
  // them but not inside one, and the remark after the `foo-bar` header has to stay on its line.
  for (const std::string block :
       {"# my settings\nmodel = \"o3\"  # keep this\n",
        "[mcp_servers.mine]\ncommand = \"my-server\"\nargs = [\"--flag\"]\n",
        "[mcp_servers.foo-bar]  # my own, same name as the organisation's\ncommand = \"my-foo\"\n"})
    EXPECT_NE(text.find(block), std::string::npos) << step_name(step) << ":\n" << text;
  const auto list = codex(m, cli, {"mcp", "list", "--json"});
  ASSERT_EQ(list.status, 0) << step_name(step) << ": " << list.err << list.out;
  // `auto` takes the array by value out of the temporary parse result; a reference bound to it
  // would dangle after this statement.
  const auto servers = boost::json::parse(list.out).as_array();
  std::map<std::string, std::string> by_name;
  for (const auto& s : servers) by_name[std::string(s.at("name").as_string())] = boost::json::serialize(s);
  EXPECT_TRUE(by_name.contains("mine")) << list.out;
  // Fatal, because operator[] in the next check would insert an empty entry for a missing name and
  // hide the real cause behind a failed text search.
  ASSERT_TRUE(by_name.contains("foo-bar")) << list.out;
  EXPECT_NE(by_name["foo-bar"].find("my-foo"), std::string::npos) << list.out;
  EXPECT_EQ(by_name.contains("github"), enabled_after(step)) << step_name(step) << ": " << list.out;
}

// Clash warnings are compared as a whole list, so their order here has to be the order in which
// the writer raises them. The temporary home is not known when these cases are built, hence the
// `{home}` mark that the test fills in later.
std::vector<HostCase> host_cases() {
  return {
      {"ClaudeCode",
       HostKind::ClaudeCode,
       &vb::integration::claude_code_cli::ClaudeCodeCliSync::instance(),
       "claude",
       [](const Machine& m) { return m.claude(); },
       seed_claude,
       claude_view,
       {"Claude Code already has a marketplace `m` of the user's own; it was left as it is and the organisation's "
        "marketplace of that id was skipped"},
       [](const Machine& m) {
         return std::vector<fs::path>{m.claude() / "settings.json", m.claude() / "plugins/known_marketplaces.json",
                                      m.claude() / "plugins/installed_plugins.json"};
       }},
      {"OpenCode",
       HostKind::OpenCode,
       &vb::integration::opencode::OpenCodeSync::instance(),
       "opencode",
       [](const Machine& m) { return m.opencode(); },
       seed_opencode,
       opencode_view,
       {"the skills folder {home}/.config/opencode/skills already has a folder `code-review` of the user's own; the "
        "organisation's skill was not written there",
        "OpenCode opencode.json already has an MCP server `foo-bar` of the user's own; it was left as it is and the "
        "organisation's server of that name was not added",
        "OpenCode {home}/.config/opencode already has a file `agents/review.md` of the user's own; it was left as it "
        "is and the organisation's file of that name was skipped",
        "OpenCode {home}/.config/opencode already has a file `plugins/p-tool.ts` of the user's own; it was left as it "
        "is and the organisation's file of that name was skipped"},
       [](const Machine& m) { return std::vector<fs::path>{m.opencode() / "opencode.json"}; }},
      {"Codex",
       HostKind::CodexCli,
       &vb::integration::codex::CodexSync::instance(),
       "codex",
       [](const Machine& m) { return m.codex(); },
       seed_codex,
       codex_view,
       {"Codex config.toml already has an MCP server `foo-bar` of the user's own; it was left as it is and the "
        "organisation's server of that name was not added"},
       [](const Machine&) { return std::vector<fs::path>{}; }},
  };
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in HostCase's
// namespace; otherwise a failure message would show the parameter as raw bytes.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostWriterLifecycle : public ::testing::TestWithParam<HostCase> {};

// Searches from the start after each replacement until no mark is left, so the home path must not
// contain "{home}" itself or the loop would not end. "OpenCode {home}/.config/opencode" becomes
// "OpenCode " plus the home path and "/.config/opencode".
std::string replace_home(std::string text, const fs::path& home) {
  const std::string key = "{home}";
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
    text.replace(at, key.size(), home.string());
  return text;
}

TEST_P(HostWriterLifecycle, KeepsEveryUserEntryAndLeavesNothingAfterUninstall) {
  const HostCase& c = GetParam();
  const auto bin = pt::agent_bin(c.cli);
  if (!bin) {
    // With CI set, to whatever value, a missing CLI is a failure, so the suite cannot pass there
    // by skipping; elsewhere the test is skipped. Both macros return, so the dereference of `bin`
    // below is reached only with a folder found.
    if (std::getenv("CI") != nullptr) FAIL() << "the " << c.cli << " CLI is missing; run scripts/setup.sh";
    GTEST_SKIP() << "the " << c.cli << " CLI is not installed";
  }
  const fs::path cli = *bin / c.cli;
  Machine m;
  const auto entries = c.seed(m);
  // The agent first sees the home alone: files it adds of its own belong to neither side.
  c.agent_view(m, cli, Step::Disable);
  // Texts are kept after the CLI's first run, so changes the agent makes to the user's files on
  // first start are not blamed on the bridge.
  std::map<std::string, std::string> kept;
  for (const auto& e : entries)
    kept[e.key()] = e.json_path.empty() ? ft::slurp(e.file) : json_entry(e.file, e.json_path);
  const auto home_before = ft::tree_of(c.agent_home(m));
  std::map<fs::path, std::string> json_before;
  for (const auto& p : c.edited_json(m)) json_before[p] = boost::json::serialize(boost::json::parse(ft::slurp(p)));
  const std::string codex_before = c.kind == HostKind::CodexCli ? ft::slurp(m.codex() / "config.toml") : "";

  for (Step step : {Step::Sync, Step::Resync, Step::Disable, Step::Reenable, Step::Uninstall}) {
    SCOPED_TRACE(step_name(step));
    const auto warnings = m.run(step, *c.writer, c.kind);
    // A step that leaves the host enabled must raise exactly the listed clashes, so a re-sync has
    // to repeat them and an additional warning fails too. Warnings from disable and uninstall are
    // not compared.
    if (enabled_after(step)) {
      std::vector<std::string> expected;
      for (const auto& w : c.clash_warnings) expected.push_back(replace_home(w, m.home()));
      EXPECT_EQ(warnings, expected);
    }
    for (const auto& e : entries) {
      const auto now = e.json_path.empty() ? ft::slurp(e.file) : json_entry(e.file, e.json_path);
      EXPECT_EQ(now, kept[e.key()]) << e.file << " " << ::testing::PrintToString(e.json_path);
    }
    // Comes after the comparison above, so the step's own edits are judged before the CLI runs
    // again and may touch the same files.
    c.agent_view(m, cli, step);
  }

  // Nothing of the bridge's is left: the agent's home holds what it held
  // before the first sync, and no file anywhere carries a bridge token.
  const auto home_after = ft::tree_of(c.agent_home(m));
  std::set<std::string> before_names, after_names;
  for (const auto& [k, v] : home_before) before_names.insert(k);
  for (const auto& [k, v] : home_after) after_names.insert(k);
  // Comparing the sets of names works both ways: a file left by the bridge is an extra name, and a
  // user's file lost on the way is a missing one.
  EXPECT_EQ(after_names, before_names);
  for (const auto& [name, bytes] : home_after) {
    for (const auto& token : m.tokens()) EXPECT_EQ(bytes.find(token), std::string::npos) << name << " holds a token";
    EXPECT_EQ(name.find("veltranquist"), std::string::npos) << name;
  }
  for (const auto& [name, bytes] : home_before) {
    // A missing name was already reported by the set comparison, and at() would throw on it. JSON
    // files are passed over because an edit may change their layout without changing their
    // content; the edited ones are compared as parsed values next.
    if (!home_after.contains(name) || name.ends_with(".json")) continue;
    EXPECT_EQ(home_after.at(name), bytes) << name;
  }
  for (const auto& [p, text] : json_before) {
    // Members compare in any order: a removal moves the last member into its place.
    EXPECT_EQ(boost::json::parse(ft::slurp(p)), boost::json::parse(text)) << p << ":\n" << ft::slurp(p);
  }
  if (c.kind == HostKind::CodexCli) {
    // Stricter than the block search in codex_view: once the uninstall has run, even a blank line
    // left where the bridge's section stood is a difference.
    EXPECT_EQ(ft::slurp(m.codex() / "config.toml"), codex_before);
  }
}

// A re-sync of the same manifest touches nothing: an agent reading its files
// meanwhile never meets one being replaced, and every file keeps its inode.
TEST_P(HostWriterLifecycle, AnUnchangedResyncRewritesNothing) {
  const HostCase& c = GetParam();
  // This test does not start the agent's CLI, so it also runs where none is installed, and no
  // agent process can change a file between the two snapshots.
  Machine m;
  c.seed(m);
  m.run(Step::Sync, *c.writer, c.kind);
  // Stamps the whole temporary machine, not just the agent's home, so state the bridge keeps
  // elsewhere below the root must stay untouched too. Rewriting a file with identical bytes still
  // counts, since its inode or modification time changes.
  const auto before = vb::host_writer_test::tree_stamps(m.root());
  m.run(Step::Resync, *c.writer, c.kind);
  const auto after = vb::host_writer_test::tree_stamps(m.root());
  for (const auto& [name, stamp] : after) {
    const auto was = before.find(name);
    EXPECT_TRUE(was != before.end() && was->second == stamp) << name << " was written again";
  }
  // The loop above sees new and rewritten paths; a path that vanished appears only in the first
  // snapshot and needs this second look.
  for (const auto& [name, stamp] : before) EXPECT_TRUE(after.contains(name)) << name << " was removed";
}

// Runs both tests once per agent. The case's name becomes the test's suffix, as in
// Agents/HostWriterLifecycle.AnUnchangedResyncRewritesNothing/OpenCode, so it has to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Agents, HostWriterLifecycle, ::testing::ValuesIn(host_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
