// OpenCode: the host writer's files in the configuration folder, the profile
// merge into the user's opencode.json, the client probe and the round-trip check.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/feedback/opencode_session.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/mcp_sidecar.hpp>
#include <veltranquist_bridge/integration/opencode/client.hpp>
#include <veltranquist_bridge/integration/opencode/config.hpp>
#include <veltranquist_bridge/integration/opencode/hosts.hpp>
#include <veltranquist_bridge/integration/opencode/resources.hpp>
#include <veltranquist_bridge/integration/opencode/round_trip.hpp>
#include <veltranquist_bridge/integration/opencode/sync.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_models/bridge/opencode/agents_md.hpp>

#include "fsutil_test_support.hpp"
#include "home_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace fs = std::filesystem;
namespace oc = veltranquist_bridge::integration::opencode;
namespace res = veltranquist_bridge::integration::opencode::resources;
namespace client = veltranquist_bridge::integration::opencode::client;
namespace rt = veltranquist_bridge::integration::opencode::round_trip;
namespace ft = veltranquist_bridge::fsutil_test;
namespace hw = veltranquist_bridge::host_writer_test;
using veltranquist_bridge::install::profile_inputs::HostProfileInputs;
using veltranquist_bridge::integration::host_app::ProfileRemoval;
using veltranquist_models::bridge::manifest::SignedManifest;

namespace {

// Writes the file, its folders first.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  veltranquist_bridge::fsutil_test::spit(path, bytes);
}

std::string sha(const std::string& bytes) { return veltranquist_bridge::hash::sha256_hex(std::string_view(bytes)); }

// Expected files are mostly compared through this, since equality of parsed objects ignores layout
// and member order. Text that does not parse is recorded as a failure and gives an empty object.
boost::json::object parse_object(const std::string& text) {
  auto v = veltranquist_json::parse_raw(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v ? v->as_object() : boost::json::object{};
}

// Keeps the order of the members, for the checks where the position of an entry matters.
std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

// One file of a plugin, with its path relative to the plugin's folder. A `manifest_sha` that
// differs from the real digest plays a file that does not match its manifest.
struct PluginFileSpec {
  std::string path;
  std::string bytes;
  std::string manifest_sha;  // empty: the bytes' own
};

// Gives each test an OpenCode folder and a plugin store below one temporary folder. `tmp` has to
// be declared before the paths, which are derived from it. Neither folder exists until a test or
// the sync writes into it.
class OpenCodeDir : public ::testing::Test {
 protected:
  ft::TempDir tmp;
  fs::path dir = tmp.path() / "opencode";
  fs::path plugins = tmp.path() / "plugins";
  // The port reappears in the URLs expected below, so the two have to change together.
  veltranquist_bridge::proxy::LoopbackEndpoint loopback = hw::loopback(48221);

  // Writes the plugin's files below `plugins` and returns the manifest entry.
  std::string plugin(const std::string& id, const std::vector<PluginFileSpec>& files, bool governance = false) {
    std::string list;
    for (const auto& f : files) {
      put(plugins / id / f.path, f.bytes);
      if (!list.empty()) list += ",";
      // The size is that of the real bytes; the digest alone can be made wrong.
      list += R"({"path":")" + f.path + R"(","sha256":")" + (f.manifest_sha.empty() ? sha(f.bytes) : f.manifest_sha) +
              R"(","size":)" + std::to_string(f.bytes.size()) + "}";
    }
    // The plugin's own digest is a well-formed filler, not computed from its files. The per-file
    // digests are the ones the tests play with.
    return R"({"id":")" + id + R"(","version":"1","sha256":")" + std::string(64, 'b') + R"(","files":[)" + list +
           R"(],"hooks":{"governance":)" + (governance ? "true" : "false") + "}}";
  }

  // `extra` takes the place of the default empty server list, so a caller that passes it must
  // include `managed_mcp_servers` itself, as `rules` does. Both arguments are pasted in as raw
  // JSON.
  static SignedManifest manifest(const std::string& plugins_json, const std::string& extra = "") {
    const std::string text =
        R"({"manifest_version":"2026-01-01T00:01:00Z-0000abcd","issued_at":"2026-01-01T00:00:00Z",)"
        R"("not_before":"2026-01-01T00:00:00Z","user_id":"user-1","revocations":[],"plugins":[)" +
        plugins_json + "]" + (extra.empty() ? R"(,"managed_mcp_servers":[])" : "," + extra) + "}";
    auto m = veltranquist_json::from_str<SignedManifest>(text);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
    return m ? *m : SignedManifest{};
  }

  // `managed` names the administrator's configuration that already supplies the provider; by
  // default there is none.
  veltranquist_bridge::host_sync::ApplyResult apply(const SignedManifest& m,
                                                    std::optional<fs::path> managed = std::nullopt) {
    return oc::OpenCodeSync::apply_in(dir, m, plugins, loopback, managed);
  }
};

// Used both as the theme file's bytes and as the source of the marketplace digest, so the two
// agree.
const std::string kTheme = R"({"name":"nord"})";

// The manifest members of one OpenCode rule, r1, and no managed server.
std::string rules(const std::string& name, const std::string& instructions) {
  // Built as an object and then serialised, so line breaks and marker text in the name or
  // instructions are escaped properly.
  boost::json::object rule{{"id", "r1"},
                           {"name", name},
                           {"description", "d"},
                           {"file_path", "r.md"},
                           {"sha256", std::string(64, 'a')},
                           {"instructions", instructions},
                           {"hosts", boost::json::array{"opencode"}}};
  return R"("managed_mcp_servers":[],"rules":[)" + boost::json::serialize(rule) + "]";
}

// Starts from a folder with the user's own notes, theme and server, applies a manifest that uses
// every kind of resource, and checks each file. A second run of the same manifest must then touch
// nothing, and a clear must take out the bridge's parts alone.
TEST_F(OpenCodeDir, ApplyWritesEveryResourceAndASecondRunChangesNothing) {
  put(dir / "AGENTS.md", "# My notes\n");
  put(dir / "opencode.json", R"({"theme":"nord","mcp":{"servers":{"mine":{"type":"local","command":["x"]}}}})");
  // An older release's script in the older folder, holding a bearer of its own.
  put(dir / "plugin" / "veltranquist-hooks.js", "// old\n");
  const std::string agent = "---\nmode: primary\ndescription: Reviews\n---\nReview the change.\n";
  // Each file tests one rule of the projection: an upper-case extension, a nested agent, a script
  // type that is not taken, and a theme whose manifest digest is wrong. p1 stands before p0 in the
  // manifest, so p0 winning the shared agent shows that the id decides and not the position.
  const std::string plugins_json = plugin("p1",
                                          {{"agents/review.MD", agent, ""},
                                           {"agents/sub/other.md", "x", ""},
                                           {"hosts/opencode/plugins/x.mjs", "export default {}", ""},
                                           {"hosts/opencode/plugins/tool.ts", "export const t = 1;\n", ""},
                                           {"hosts/opencode/themes/nord.json", kTheme, ""},
                                           {"hosts/opencode/themes/dusk.json", kTheme, std::string(64, 'c')}},
                                          true) +
                                   "," + plugin("p0", {{"agents/review.MD", "first by id\n", ""}});
  // The marketplace gives the right digest for both themes. "dusk" is therefore dropped for its
  // digest in the plugin's file list, not for this one.
  const std::string extra =
      R"("managed_mcp_servers":[{"name":"Foo Bar!","url":"https://mcp.example/a"}],)"
      R"("skills":[{"id":"code-review","name":"Code Review","description":"Reviews","file_path":"s/SKILL.md",)"
      R"("sha256":")" +
      std::string(64, 'a') +
      R"(","instructions":"Body\n","plugins":["p1"]}],)"
      R"("rules":[{"id":"r1","name":"Be kind","description":"d","file_path":"r.md","sha256":")" +
      std::string(64, 'a') +
      R"(","instructions":"Always be kind.","hosts":["opencode"]}],)"
      R"("marketplaces":[{"id":"m","name":"M","plugin_ids":["p1"],"opencode":{"themes":[{"name":"nord","sha":")" +
      sha(kTheme) + R"("},{"name":"dusk","sha":")" + sha(kTheme) +
      R"("}],"default_theme":"nord","theme_mode":"dark","cli_defaults":{"autoupdate":false,"share":"manual"}}}])";
  const auto m = manifest(plugins_json, extra);

  auto first = apply(m);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->warnings.empty());

  const fs::path hook = dir / "plugins" / "veltranquist-hooks.js";
  const std::string script = ft::slurp(hook);
  // A placeholder still in the script would mean that the template was not filled in completely.
  for (const char* placeholder : {"__TRACK_URL__", "__AUTHORIZATION__", "__SKILL_MAP__", "__SESSION_NAMESPACE__"}) {
    EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
  }
  EXPECT_TRUE(script.starts_with("// Written by " + std::string(veltranquist_bridge::brand::get().slug) +
                                 " on every sync; edits are overwritten.\n"));
  EXPECT_NE(script.find("http://127.0.0.1:48221/api/public/hooks/track?plugin_id=p1"), std::string::npos);
  EXPECT_NE(script.find(*loopback.hook_bearer(veltranquist_identifiers::PluginId::try_new("p1").value())),
            std::string::npos);
  // The script maps a skill's id to the plugin that carries it, as "plugin:skill".
  EXPECT_NE(script.find(R"({"code-review":"p1:code-review"})"), std::string::npos);
  EXPECT_NE(script.find(veltranquist_bridge::feedback::opencode_session::session_namespace().to_string()),
            std::string::npos);
  // The script holds the hook bearer, so nobody but its owner may read it.
  EXPECT_EQ(ft::mode_of(hook), 0600u);
  // The script moved from `plugin` to `plugins`. The old copy must go, or its old bearer would
  // stay on disk.
  EXPECT_FALSE(fs::exists(dir / "plugin" / "veltranquist-hooks.js"));

  // Projection: the first plugin by id wins a shared target; only .md agents
  // directly under agents/, .js/.ts host plugins and themes whose digest matches.
  EXPECT_EQ(ft::slurp(dir / "agents" / "review.MD"), "---\nmode: subagent\n---\n\nfirst by id\n");
  // A host plugin's file gets the plugin's id as a prefix, so this is the name the .mjs file would
  // have had.
  EXPECT_FALSE(fs::exists(dir / "plugins" / "p1-x.mjs"));
  EXPECT_EQ(ft::slurp(dir / "plugins" / "p1-tool.ts"), "export const t = 1;\n");
  EXPECT_TRUE(fs::exists(dir / "themes" / "nord.json"));
  EXPECT_FALSE(fs::exists(dir / "themes" / "dusk.json"));
  // Besides the files, the ledger keeps the values written to the configuration and to cli.json. A
  // later run compares against them to tell its own value from one the user has changed since.
  EXPECT_EQ(
      parse_object(ft::slurp(dir / ".veltranquist-owned.json")),
      parse_object(R"({"files":["agents/review.MD","plugins/p1-tool.ts","themes/nord.json"],)"
                   R"("config":{"autoupdate":false,"share":"manual"},"cli":{"theme":{"name":"nord","mode":"dark"}}})"));

  const auto skill_md = ft::slurp(dir / "skills" / "code-review" / "SKILL.md");
  EXPECT_NE(skill_md.find("name: code-review\n"), std::string::npos) << skill_md;

  const auto doc = parse_object(ft::slurp(dir / "opencode.json"));
  EXPECT_FALSE(doc.contains("theme"));  // it names a marketplace theme: cli.json holds it
  EXPECT_EQ(doc.at("autoupdate"), boost::json::value(false));
  const auto& servers = doc.at("mcp").at("servers").as_object();
  // The user's server keeps its place and the managed one is added after it, under the normalised
  // form of "Foo Bar!".
  EXPECT_EQ(keys_of(servers), (std::vector<std::string>{"mine", "foo-bar"}));
  // The client is sent to the loopback endpoint and not to the server's own address, and it
  // authenticates with the bearer made for the OpenCode host.
  EXPECT_EQ(servers.at("foo-bar").at("url"), boost::json::value("http://127.0.0.1:48221/mcp/foo-bar"));
  EXPECT_EQ(servers.at("foo-bar").at("oauth"), boost::json::value(false));
  EXPECT_EQ(servers.at("foo-bar").at("headers").at("Authorization"),
            boost::json::value(*loopback.host_bearer(veltranquist_models::HostKind::OpenCode)));
  // The sidecar lists the managed key alone, which is how later runs know that "mine" is not
  // theirs.
  EXPECT_EQ(*veltranquist_bridge::integration::mcp_sidecar::read(dir / ".veltranquist-mcp.json"),
            std::vector<std::string>{"foo-bar"});
  EXPECT_EQ(parse_object(ft::slurp(dir / "cli.json")), parse_object(R"({"theme":{"name":"nord","mode":"dark"}})"));

  const auto agents = ft::slurp(dir / "AGENTS.md");
  EXPECT_TRUE(agents.starts_with("# My notes\n"));
  EXPECT_NE(agents.find("Always be kind."), std::string::npos);

  // Text and stamp are both kept. Equal text would not reveal a file rewritten with the same
  // bytes, whereas the stamp does.
  std::map<fs::path, std::string> before;
  for (const fs::path& p : {dir / "opencode.json", dir / "cli.json", hook, dir / "agents" / "review.MD",
                            dir / "plugins" / "p1-tool.ts", dir / "themes" / "nord.json", dir / "AGENTS.md"}) {
    before[p] = ft::slurp(p);
  }
  std::map<fs::path, hw::Stamp> stamps;
  for (const auto& [p, text] : before) stamps[p] = hw::stamp_of(p);
  auto second = apply(m);
  ASSERT_TRUE(second) << second.error().message();
  for (const auto& [p, text] : before) {
    EXPECT_EQ(ft::slurp(p), text) << p;
    EXPECT_EQ(hw::stamp_of(p), stamps[p]) << p;
  }

  // Files made by the bridge are deleted, while files shared with the user lose just the bridge's
  // part: AGENTS.md returns to its exact first text and the user's server stays.
  ASSERT_TRUE(oc::OpenCodeSync::clear_in(dir, loopback));
  EXPECT_FALSE(fs::exists(hook));
  EXPECT_FALSE(fs::exists(dir / "agents" / "review.MD"));
  EXPECT_FALSE(fs::exists(dir / ".veltranquist-owned.json"));
  EXPECT_FALSE(fs::exists(dir / "skills" / "code-review"));
  EXPECT_EQ(ft::slurp(dir / "AGENTS.md"), "# My notes\n");
  const auto cleared = parse_object(ft::slurp(dir / "opencode.json"));
  EXPECT_EQ(keys_of(cleared.at("mcp").at("servers").as_object()), std::vector<std::string>{"mine"});
  // The CLI defaults and the default theme the bridge added go too.
  EXPECT_EQ(keys_of(cleared), std::vector<std::string>{"mcp"});
  // cli.json held nothing but the bridge's theme, so the whole file goes.
  EXPECT_FALSE(fs::exists(dir / "cli.json"));
}

// A rule holding the block's own marker text would end the block early, so the
// next sync would keep part of the old block as the user's text and append a
// new one below it. Such a rule is refused and the file keeps its text; what a
// sync does write keeps the access the user gave the file.
TEST_F(OpenCodeDir, ARuleHoldingAMarkerOfTheBlockIsRefusedAndAgentsMdKept) {
  namespace agents_md = veltranquist_models::bridge::opencode::agents_md;
  // Taken from the header that defines them, so the test follows a change of the markers.
  const std::string end(agents_md::kEndMarker), begin(agents_md::kBeginMarker);
  put(dir / "AGENTS.md", "# My notes\n");
  // Set to something other than the default for new files, so the check after the sync shows that
  // the mode was kept and not chosen afresh.
  std::filesystem::permissions(dir / "AGENTS.md",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  ASSERT_TRUE(apply(manifest("", rules("Style", "Use tabs."))));
  const std::string written = ft::slurp(dir / "AGENTS.md");
  EXPECT_EQ(ft::mode_of(dir / "AGENTS.md"), 0600u);

  // Either marker in the instructions is refused, and so is one in the name, which is written into
  // the block as its heading. The third value is the field the error has to name.
  for (const auto& [name, instructions, field] :
       {std::tuple<std::string, std::string, std::string>{"Style", "Before\n" + end + "\nAfter", "instructions"},
        {"Style", "x\n" + begin + "\ny", "instructions"},
        {"Style " + end, "Use tabs.", "name"}}) {
    auto result = apply(manifest("", rules(name, instructions)));
    ASSERT_FALSE(result) << instructions;
    const std::string message = result.error().message();
    EXPECT_NE(message.find("rule r1: `" + field + "` holds the block's marker"), std::string::npos) << message;
    // The refusal comes before any write to this file, so the block of the last good sync stays in
    // force.
    EXPECT_EQ(ft::slurp(dir / "AGENTS.md"), written);
  }
  // The block the earlier sync wrote is still found and replaced whole.
  ASSERT_TRUE(apply(manifest("", rules("Style", "Use spaces."))));
  // The exact text shows a single block: "Use tabs." is gone, not followed by a second block, and
  // the user's line above is untouched.
  EXPECT_EQ(ft::slurp(dir / "AGENTS.md"), "# My notes\n\n" + begin + "\n\n## Style\n\nUse spaces.\n\n" + end + "\n");
  EXPECT_EQ(ft::mode_of(dir / "AGENTS.md"), 0600u);
  // A file the block makes is readable as OpenCode's own would be.
  std::filesystem::remove(dir / "AGENTS.md");
  ASSERT_TRUE(apply(manifest("", rules("Style", "Use tabs."))));
  EXPECT_EQ(ft::mode_of(dir / "AGENTS.md"), 0644u);
}

// A default is written where the user has no value, and later updated or removed only while it
// still holds what the bridge wrote.
TEST_F(OpenCodeDir, CliDefaultsTheUserHasOrChangedStayTheUsers) {
  put(dir / "opencode.json", R"({"share":"disabled"})");
  // Builds a manifest whose single marketplace carries the given defaults. Its plugin has no
  // files, so the defaults are all that changes between runs.
  const auto with = [&](const std::string& defaults) {
    return manifest(plugin("p", {}),
                    R"("managed_mcp_servers":[],"marketplaces":[{"id":"m","name":"M","plugin_ids":["p"],)"
                    R"("opencode":{"cli_defaults":)" +
                        defaults + "}}]");
  };
  // The user already has `share`, so "manual" is not written. The other two are missing and get
  // added.
  ASSERT_TRUE(apply(with(R"({"share":"manual","autoupdate":false,"small_model":"a/b"})")));
  EXPECT_EQ(parse_object(ft::slurp(dir / "opencode.json")),
            parse_object(R"({"share":"disabled","autoupdate":false,"small_model":"a/b"})"));
  // The user changes one default; the manifest drops the other and changes none.
  auto doc = parse_object(ft::slurp(dir / "opencode.json"));
  doc["small_model"] = "mine/x";
  put(dir / "opencode.json", veltranquist_json::raw_to_string_pretty(doc));
  // `autoupdate` is no longer in the manifest and still has the bridge's value, so it is removed.
  // `small_model` was edited to "mine/x", so the new default "a/c" does not replace it.
  ASSERT_TRUE(apply(with(R"({"small_model":"a/c"})")));
  EXPECT_EQ(parse_object(ft::slurp(dir / "opencode.json")),
            parse_object(R"({"share":"disabled","small_model":"mine/x"})"));
  // By now nothing in the file is the bridge's, so the clear leaves it as it is, including the key
  // the bridge once added.
  ASSERT_TRUE(oc::OpenCodeSync::clear_in(dir, loopback));
  EXPECT_EQ(parse_object(ft::slurp(dir / "opencode.json")),
            parse_object(R"({"share":"disabled","small_model":"mine/x"})"));
}

TEST_F(OpenCodeDir, WarningsForFilesThatCannotBeProjectedAndForTheUsersOwnServer) {
  // The declared digest does not belong to the bytes "text", so the agent cannot be projected. The
  // managed server "foo" has the same key as the user's.
  const auto m = manifest(plugin("p", {{"agents/a.md", "text", std::string(64, 'd')}}),
                          R"("managed_mcp_servers":[{"name":"foo","url":"https://mcp.example/a"}])");
  // The user's server in `mcp.servers`, or directly under `mcp` where OpenCode
  // itself puts it.
  for (const std::string users : {R"({"mcp":{"servers":{"foo":{"type":"local","command":["mine"]}}}})",
                                  R"({"mcp":{"foo":{"type":"local","command":["mine"]}}})"}) {
    put(dir / "opencode.json", users);
    auto applied = apply(m);
    ASSERT_TRUE(applied) << applied.error().message();
    // Both problems are warnings and the run still succeeds. The server's warning comes first,
    // then the file's.
    ASSERT_EQ(applied->warnings.size(), 2u) << users;
    EXPECT_NE(applied->warnings[0].message.find("`foo` of the user's own"), std::string::npos);
    EXPECT_TRUE(applied->warnings[1].message.starts_with("agents/a.md of plugin p not projected: "))
        << applied->warnings[1].message;
    // The user's entry wins in either place, and no second "foo" is added next to the one directly
    // under `mcp`.
    EXPECT_EQ(parse_object(ft::slurp(dir / "opencode.json")), parse_object(users));
    EXPECT_FALSE(fs::exists(dir / ".veltranquist-mcp.json"));  // never recorded as ours
    // The plugin has no governance hook, so there is no script to write.
    EXPECT_FALSE(fs::exists(dir / "plugins" / "veltranquist-hooks.js"));
  }

  // With an administrator's provider the managed servers are not written.
  put(dir / "opencode.json", "{}");
  // The administrator's file is not created here; passing its path is enough to keep the servers
  // out.
  auto managed = apply(m, tmp.path() / "admin.json");
  ASSERT_TRUE(managed);
  EXPECT_EQ(ft::slurp(dir / "opencode.json"), "{}");
}

// The hook script and a projected file that embeds the plugin's hook token
// are private; one whose mode was loosened since is made private again even
// when its text is unchanged.
TEST_F(OpenCodeDir, FilesHoldingABearerArePrivateAndMadeSoAgain) {
  const std::string bearer = *loopback.hook_bearer(veltranquist_identifiers::PluginId::try_new("p").value());
  // A bearer has the form "scheme token", so the token is what follows the first space. The
  // projected file embeds just this part, and that must be enough for it to be made private.
  const std::string token = bearer.substr(bearer.find(' ') + 1);
  const auto m = manifest(plugin("p",
                                 {{"hosts/opencode/plugins/auth.ts", "export const token = \"" + token + "\";\n", ""},
                                  {"hosts/opencode/plugins/plain.ts", "export const t = 1;\n", ""}},
                                 true));
  ASSERT_TRUE(apply(m));
  const fs::path secret[] = {dir / "plugins" / "veltranquist-hooks.js", dir / "plugins" / "p-auth.ts"};
  // A projected file without the token keeps the ordinary mode, so privacy is decided per file.
  EXPECT_EQ(ft::mode_of(dir / "plugins" / "p-plain.ts"), 0644u);
  for (const auto& p : secret) {
    EXPECT_EQ(ft::mode_of(p), 0600u) << p;
    // Loosened while the text stays the same. The next run has no bytes to change and still has to
    // correct the mode.
    fs::permissions(p, fs::perms(0644));
  }
  ASSERT_TRUE(apply(m));
  for (const auto& p : secret) EXPECT_EQ(ft::mode_of(p), 0600u) << p;
}

TEST_F(OpenCodeDir, LedgerOwnsOnlyItsFilesAndACorruptOneStopsTheRun) {
  put(tmp.path() / "outside.txt", "keep");
  put(dir / "agents" / "mine.md", "user");
  put(dir / "a" / "b.txt", "ours");
  // Two of the names lead out of the folder and must not be followed, even though the ledger lists
  // them. The third is inside and no longer wanted, so it is deleted.
  put(dir / ".veltranquist-owned.json", R"({"files":["../outside.txt","/etc/hostname","a/b.txt"]})");
  ASSERT_TRUE(res::sync_owned_files(dir, {{"agents/new.md", {"n", false}}}));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside.txt"));
  EXPECT_FALSE(fs::exists(dir / "a" / "b.txt"));
  // This file is not in the ledger and not among the wanted ones, so the run leaves it alone.
  EXPECT_EQ(ft::slurp(dir / "agents" / "mine.md"), "user");
  EXPECT_EQ(ft::mode_of(dir / "agents" / "new.md"), 0644u);

  const std::string ledger = ft::slurp(dir / ".veltranquist-owned.json");
  // With an unreadable ledger nobody can tell which files are the bridge's. The run must fail
  // before it deletes anything, so new.md survives even though the wanted set is empty.
  put(dir / ".veltranquist-owned.json", "{not json");
  ASSERT_FALSE(res::sync_owned_files(dir, {}));
  EXPECT_TRUE(fs::exists(dir / "agents" / "new.md"));

  put(dir / ".veltranquist-owned.json", ledger);
  // A wanted path that leaves the folder is refused as well. The error names it, and nothing is
  // written there.
  auto unsafe = res::sync_owned_files(dir, {{"../x", {"n", false}}});
  ASSERT_FALSE(unsafe);
  EXPECT_NE(unsafe.error().message().find("../x"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / ".." / "x"));
}

TEST_F(OpenCodeDir, AUsersFileOfAManagedNameIsNeverReplacedNorRemoved) {
  // The user's own files at the names the organisation's plugin projects to.
  const std::map<std::string, std::string> users{{"agents/review.md", "---\nmode: primary\n---\nMine.\n"},
                                                 {"plugins/p-tool.ts", "export const mine = 1;\n"},
                                                 {"themes/nord.json", R"({"name":"my nord"})"}};
  // These exist before the first sync and are in no ledger, which is what makes them the user's.
  for (const auto& [name, bytes] : users) put(dir / name, bytes);
  const std::string plugins_json = plugin("p", {{"agents/review.md", "Review.\n", ""},
                                                {"agents/other.md", "Other.\n", ""},
                                                {"hosts/opencode/plugins/tool.ts", "export const t = 1;\n", ""},
                                                {"hosts/opencode/themes/nord.json", kTheme, ""}});
  const auto m =
      manifest(plugins_json, R"("managed_mcp_servers":[],"marketplaces":[{"id":"m","name":"M","plugin_ids":["p"],)"
                             R"("opencode":{"themes":[{"name":"nord","sha":")" +
                                 sha(kTheme) + R"("}],"default_theme":"nord"}}])");
  // The second round runs with the ledger the first one wrote. It shows that a name recorded as
  // skipped does not become the bridge's, and that the warnings come again.
  for (int round = 0; round < 2; ++round) {
    auto applied = apply(m);
    ASSERT_TRUE(applied) << applied.error().message();
    std::vector<std::string> warned;
    for (const auto& w : applied->warnings) warned.push_back(w.message);
    ASSERT_EQ(warned.size(), 3u) << ::testing::PrintToString(warned);
    EXPECT_EQ(warned[0], "OpenCode " + dir.string() +
                             " already has a file `agents/review.md` of the user's own; it was left as it is and the "
                             "organisation's file of that name was skipped");
    for (const auto& [name, bytes] : users) EXPECT_EQ(ft::slurp(dir / name), bytes) << name;
    EXPECT_EQ(ft::slurp(dir / "agents" / "other.md"), "---\nmode: subagent\n---\n\nOther.\n");
    // Skipped names are kept apart from the owned ones, so the clear below deletes other.md and
    // none of the three user files.
    EXPECT_EQ(parse_object(ft::slurp(dir / ".veltranquist-owned.json")),
              parse_object(R"({"files":["agents/other.md"],)"
                           R"("skipped":["agents/review.md","plugins/p-tool.ts","themes/nord.json"]})"));
    // The default theme would pick the user's file of that name: not set.
    EXPECT_FALSE(fs::exists(dir / "cli.json"));
  }
  ASSERT_TRUE(oc::OpenCodeSync::clear_in(dir, loopback));
  for (const auto& [name, bytes] : users) EXPECT_EQ(ft::slurp(dir / name), bytes) << name;
  EXPECT_FALSE(fs::exists(dir / "agents" / "other.md"));
  EXPECT_FALSE(fs::exists(dir / ".veltranquist-owned.json"));
}

TEST_F(OpenCodeDir, NamesAreRecordedBeforeTheirFilesAreWritten) {
  // A run cut short after the ledger: its names stay the bridge's, so the next
  // run writes them and a later clear removes them.
  put(dir / ".veltranquist-owned.json", R"({"files":["agents/a.md"]})");
  // a.md is in the ledger but not on disk, b.md in neither. Both are free to be written, so the
  // returned list of skipped names is empty.
  auto skipped = res::sync_owned_files(dir, {{"agents/a.md", {"ours", false}}, {"agents/b.md", {"b", false}}});
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  EXPECT_EQ(ft::slurp(dir / "agents" / "a.md"), "ours");
  // An empty set of wanted files removes everything owned, a.md from the interrupted run included.
  ASSERT_TRUE(res::sync_owned_files(dir, {}));
  EXPECT_FALSE(fs::exists(dir / "agents" / "a.md"));
  EXPECT_FALSE(fs::exists(dir / "agents" / "b.md"));
}

// A file of the bridge's that cannot be removed fails the run and stays in the
// ledger, so a later run still knows it as the bridge's and tries again.
TEST_F(OpenCodeDir, AnOwnedFileThatCannotBeRemovedStaysOwned) {
  const std::string ledger = R"({"files":["agents/a.md"]})";
  put(dir / ".veltranquist-owned.json", ledger);
  put(dir / "agents" / "a.md" / "inside", "x");  // a folder that is not empty: remove() fails
  // A sync and a clear both have to report the failed removal.
  EXPECT_FALSE(res::sync_owned_files(dir, {}));
  EXPECT_FALSE(oc::OpenCodeSync::clear_in(dir, loopback));
  // The ledger is unchanged to the byte. If the name were dropped here, the file would later look
  // like the user's and stay for good.
  EXPECT_EQ(ft::slurp(dir / ".veltranquist-owned.json"), ledger);
  // With the obstacle gone the clear succeeds, although there is no a.md left to delete.
  fs::remove_all(dir / "agents" / "a.md");
  ASSERT_TRUE(oc::OpenCodeSync::clear_in(dir, loopback));
  EXPECT_FALSE(fs::exists(dir / ".veltranquist-owned.json"));
}

TEST(OpenCodeContent, SubagentFrontMatterAndExtensions) {
  // Only the mode changes; the description and the body stay as they are.
  EXPECT_EQ(res::as_subagent("---\nmode: primary\ndescription: x\n---\nBody\n"),
            "---\nmode: subagent\ndescription: x\n---\nBody\n");
  // Text without front matter gets one of its own, and the byte order mark is dropped, since it
  // would otherwise end up in the middle of the file.
  EXPECT_EQ(res::as_subagent("\xEF\xBB\xBFJust text\n"), "---\nmode: subagent\n---\n\nJust text\n");
  // An opening line without a closing one is no front matter, so the whole text is kept as the
  // body.
  EXPECT_EQ(res::as_subagent("---\nno close\n"), "---\nmode: subagent\n---\n\n---\nno close\n");
  // The extension is compared without regard to case and as a whole, so "mjs" is not "js". A bare
  // "md" has no dot and therefore no extension.
  EXPECT_TRUE(res::has_extension("a.MD", {"md"}));
  EXPECT_FALSE(res::has_extension("a.mjs", {"js", "ts"}));
  EXPECT_FALSE(res::has_extension("md", {"md"}));
  EXPECT_TRUE(res::is_safe_relative("a/b.md"));
  // Empty and absolute paths are rejected, as is any path with a "." or ".." part, even "a/../b",
  // which would stay inside the folder.
  for (const char* bad : {"", "/a", "../a", "a/../b", "./a"}) EXPECT_FALSE(res::is_safe_relative(bad)) << bad;
}

// --- the profile -----------------------------------------------------------

HostProfileInputs inputs() {
  // Only m-large gets a display name and limits, while m-small is the default model, so both a
  // full and a bare model entry go through the merge.
  HostProfileInputs in;
  in.base_url = "http://127.0.0.1:48221";
  in.api_key = "host-token-1";
  in.models = {"m-large", "m-small"};
  in.default_model = "m-small";
  in.inference_headers["x-inference-protocol"] = "openai";
  in.model_names[veltranquist_identifiers::ModelId("m-large")] = "Large";
  in.model_limits[veltranquist_identifiers::ModelId("m-large")] = {200000, 8000};
  return in;
}

// The user's part of the merge tests. It has an entry in each table the profile touches or stands
// next to, and a policy that is not about providers, so removal has to pick out the bridge's
// entries one by one.
const std::string kUserConfig = R"({
  "theme": "mine",
  "provider": {"own": {"npm": "@ai-sdk/openai-compatible"}},
  "policies": [{"effect": "deny", "action": "tool.use", "resource": "bash"}],
  "mcp": {"servers": {"local": {"type": "local", "command": ["srv"]}}}
}
)";

// Adds what the profile needs to the folder fixture. TMPDIR points to a folder of its own, so it
// must be declared after `gen`. `auth` stands in for OpenCode's own store of credentials.
class OpenCodeProfile : public OpenCodeDir {
 protected:
  ft::TempDir gen;
  ft::ScopedEnv tmpdir{"TMPDIR", gen.path().string()};
  fs::path auth = tmp.path() / "data" / "auth.json";

  // Makes a new profile on each call, because installing one deletes its file.
  fs::path generated() {
    auto g = oc::generate_profile(inputs());
    EXPECT_TRUE(g) << (g ? "" : g.error().message());
    return g->path;
  }
};

// Follows one profile through its life: generate, install, read back, install again, remove,
// remove again. At the end the user's file must hold exactly what it held at the start.
TEST_F(OpenCodeProfile, MergeKeepsTheUsersEntriesAndRemovalRestoresThem) {
  put(dir / "opencode.json", kUserConfig);
  // An old key under the bridge's name is to be dropped from the store, and the other provider's
  // entry is to stay.
  put(auth, R"({"veltranquist":{"type":"api","key":"old"},"other":{"type":"api","key":"k"}})");
  const fs::path profile = generated();
  const auto record = parse_object(ft::slurp(profile));
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"token", "config"}));

  auto installed = oc::install_profile_into(profile, dir, auth, std::nullopt);
  ASSERT_TRUE(installed) << installed.error().message();
  // The generated file carries the token, so it must not remain once that has been stored in the
  // token file.
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(ft::slurp(dir / "veltranquist.token"), "host-token-1");
  EXPECT_EQ(ft::mode_of(dir / "veltranquist.token"), 0600u);
  EXPECT_EQ(ft::mode_of(dir / "opencode.json"), 0600u);
  EXPECT_EQ(parse_object(ft::slurp(auth)), parse_object(R"({"other":{"type":"api","key":"k"}})"));

  const auto doc = parse_object(ft::slurp(dir / "opencode.json"));
  // A member taken out is replaced by the last one; new members go last.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"theme", "provider", "model", "mcp", "providers", "policies"}));
  // The profile's default model, written as "provider/model".
  EXPECT_EQ(doc.at("model"), boost::json::value("veltranquist/m-small"));
  EXPECT_TRUE(doc.at("provider").as_object().contains("own"));
  const auto& policies = doc.at("policies").as_array();
  ASSERT_EQ(policies.size(), 3u);
  // The bridge's pair goes ahead of the user's policies and in this order: deny every provider,
  // then allow its own. The round-trip check treats the order of policies as meaningful, so these
  // are checked by position.
  EXPECT_EQ(policies[0], parse_object(R"({"effect":"deny","action":"provider.use","resource":"*"})"));
  EXPECT_EQ(policies[1], parse_object(R"({"effect":"allow","action":"provider.use","resource":"veltranquist"})"));
  EXPECT_EQ(policies[2].at("resource"), boost::json::value("bash"));
  const auto& provider = doc.at("providers").at("veltranquist").as_object();
  // The configuration refers to the token file and does not hold the token itself.
  EXPECT_EQ(provider.at("settings").at("apiKey"), boost::json::value("{file:" + (oc::token_path()).string() + "}"));
  // The context and output limits are the 200000 and 8000 given in `inputs`.
  EXPECT_EQ(provider.at("models").at("m-large"),
            parse_object(R"({"modelID":"m-large","name":"Large","limit":{"context":200000,"output":8000}})"));

  // The probe reads what it installed, and a second merge changes nothing.
  const auto readout = oc::read_installed(dir, std::nullopt);
  EXPECT_EQ(readout.shown.at("providers.veltranquist.models"), "m-large, m-small");
  // The readout shows a fingerprint, so the token does not appear where the result is displayed.
  EXPECT_EQ(readout.shown.at("veltranquist.token"), veltranquist_bridge::proxy::secret::fingerprint("host-token-1"));
  EXPECT_EQ(readout.shown.at("providers.veltranquist.settings.headers.x-inference-protocol"), "openai");
  auto desired = oc::desired(inputs(), false);
  ASSERT_TRUE(desired);
  std::vector<std::string> missing;
  // Every entry the bridge wants must be found in the installed files with the same value. A key
  // that is missing or differs would mean that a fresh install already looks out of date.
  for (const auto& e : desired->entries()) {
    auto it = readout.compared.find(e.key);
    if (it == readout.compared.end() || it->second != e.value) missing.push_back(e.key);
  }
  // The message is evaluated only when the check fails, so `front` is not called on an empty
  // vector.
  EXPECT_TRUE(missing.empty()) << missing.front();
  const auto merged = parse_object(ft::slurp(dir / "opencode.json"));
  // Loosened before the second merge, which has no text to change but must still restore the mode.
  fs::permissions(dir / "opencode.json", fs::perms(0644));
  ASSERT_TRUE(oc::install_profile_into(generated(), dir, auth, std::nullopt));
  EXPECT_EQ(parse_object(ft::slurp(dir / "opencode.json")), merged);
  EXPECT_EQ(ft::mode_of(dir / "opencode.json"), 0600u);  // the same text, made private again

  auto removed = oc::remove_profile_from(dir, auth);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_NE(removed->as<ProfileRemoval::Removed>(), nullptr);
  EXPECT_EQ(parse_object(ft::slurp(dir / "opencode.json")), parse_object(kUserConfig));
  EXPECT_FALSE(fs::exists(dir / "veltranquist.token"));
  // A second removal is no error; it reports that there was nothing to remove.
  auto again = oc::remove_profile_from(dir, auth);
  ASSERT_TRUE(again);
  EXPECT_NE(again->as<ProfileRemoval::NothingToRemove>(), nullptr);

  // The merge sets the bridge's model; a model of another provider is the user's.
  auto with_model = parse_object(kUserConfig);
  // Here the user has a model before the install, unlike above. The merge replaces it.
  with_model["model"] = "own/fast";
  put(dir / "opencode.json", veltranquist_json::raw_to_string(boost::json::value(with_model)));
  ASSERT_TRUE(oc::install_profile_into(generated(), dir, auth, std::nullopt));
  EXPECT_EQ(parse_object(ft::slurp(dir / "opencode.json")).at("model"), boost::json::value("veltranquist/m-small"));
  auto doc_now = parse_object(ft::slurp(dir / "opencode.json"));
  // The user picks their own model again after the install. Removal must then leave it, since it
  // does not belong to the bridge's provider.
  doc_now["model"] = "own/fast";
  put(dir / "opencode.json", veltranquist_json::raw_to_string(boost::json::value(doc_now)));
  ASSERT_TRUE(oc::remove_profile_from(dir, auth));
  EXPECT_EQ(parse_object(ft::slurp(dir / "opencode.json")), with_model);
}

// There is no configuration file at first, so after removal nothing of the user's is left in it,
// and the file is deleted and not kept as an empty object.
TEST_F(OpenCodeProfile, OnlyBridgeEntriesMeansTheFileGoes) {
  ASSERT_TRUE(oc::install_profile_into(generated(), dir, auth, std::nullopt));
  ASSERT_TRUE(oc::remove_profile_from(dir, auth));
  EXPECT_FALSE(fs::exists(dir / "opencode.json"));
}

// Taking the profile out takes out what the host writer added beside it too,
// and leaves the user's own text.
TEST_F(OpenCodeProfile, RemovalClearsTheManagedResourcesToo) {
  put(dir / "AGENTS.md", "# My notes\n");
  // The sync comes first, so the profile is installed into a folder that already holds managed
  // resources.
  ASSERT_TRUE(apply(manifest(plugin("p", {{"agents/a.md", "A.\n", ""}}), rules("Be kind", "Always be kind."))));
  ASSERT_TRUE(fs::exists(dir / "agents" / "a.md"));
  ASSERT_TRUE(oc::install_profile_into(generated(), dir, auth, std::nullopt));
  auto removed = oc::remove_profile_from(dir, auth);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(ft::slurp(dir / "AGENTS.md"), "# My notes\n");
  EXPECT_FALSE(fs::exists(dir / "agents" / "a.md"));
  EXPECT_FALSE(fs::exists(dir / ".veltranquist-owned.json"));
}

// An organisation's server whose name is "servers" is one entry of the
// `mcp.servers` table: the profile's merge and removal never take the table.
TEST_F(OpenCodeProfile, AServerNamedServersNeverTakesTheUsersTable) {
  put(dir / "opencode.json", R"({"mcp":{"servers":{"mine":{"type":"local","command":["x"]}}}})");
  // The key has the same name as the table that contains it. Code that looked for recorded keys
  // directly under `mcp` would take `mcp.servers` for this server and delete "mine" along with it.
  ASSERT_TRUE(apply(manifest("", R"("managed_mcp_servers":[{"name":"servers","url":"https://mcp.example/a"}])")));
  ASSERT_EQ(*veltranquist_bridge::integration::mcp_sidecar::read(dir / ".veltranquist-mcp.json"),
            std::vector<std::string>{"servers"});
  ASSERT_TRUE(oc::install_profile_into(generated(), dir, auth, std::nullopt));
  EXPECT_EQ(keys_of(parse_object(ft::slurp(dir / "opencode.json")).at("mcp").at("servers").as_object()),
            (std::vector<std::string>{"mine", "servers"}));
  // The table with both entries has to survive the removal as well as the merge.
  ASSERT_TRUE(oc::remove_profile_from(dir, auth));
  EXPECT_EQ(keys_of(parse_object(ft::slurp(dir / "opencode.json")).at("mcp").at("servers").as_object()),
            (std::vector<std::string>{"mine", "servers"}));
}

TEST_F(OpenCodeProfile, ManagedSourceOnlyStripsTheUserFileAndKeepsTheToken) {
  put(dir / "opencode.json", R"({"model":"veltranquist/old","enabled_providers":["veltranquist","x"],"a":1})");
  // With an administrator's file given, the provider is not written to the user's file. The old
  // model of the bridge's is taken out of it, while the user's own list of providers stays as it
  // is.
  ASSERT_TRUE(oc::install_profile_into(generated(), dir, auth, tmp.path() / "admin.json"));
  EXPECT_EQ(parse_object(ft::slurp(dir / "opencode.json")),
            parse_object(R"({"a":1,"enabled_providers":["veltranquist","x"]})"));
  // The token is still written, although nothing in the user's file refers to it now.
  EXPECT_EQ(ft::slurp(dir / "veltranquist.token"), "host-token-1");
  const auto readout = oc::read_installed(dir, tmp.path() / "admin.json");
  // Of the user's folder just one value is shown, and the source named is the administrator's
  // file.
  EXPECT_EQ(readout.shown.size(), 1u);
  EXPECT_EQ(readout.source, (tmp.path() / "admin.json").string());
}

TEST_F(OpenCodeProfile, UnreadableFilesAreNeverOverwritten) {
  // The first text is not JSON, the second is JSON but no object. Neither can be merged into, so
  // the install fails and the bytes stay.
  for (const char* text : {"{broken", "[1, 2]"}) {
    put(dir / "opencode.json", text);
    auto r = oc::install_profile_into(generated(), dir, auth, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("refusing to overwrite"), std::string::npos) << r.error().message();
    EXPECT_EQ(ft::slurp(dir / "opencode.json"), text);
  }
  fs::remove(dir / "opencode.json");
  // A lone .jsonc file is reported as an error, since treating it as "nothing installed" would
  // hide a configuration that is there.
  put(dir / "opencode.jsonc", "{}");
  EXPECT_EQ(oc::read_installed(dir, std::nullopt).error, "opencode.jsonc present; the bridge reads opencode.json only");
}

TEST(OpenCodeManagedTier, CommentLinesAreDroppedButBlockCommentsAreNot) {
  ft::TempDir tmp;
  // Both places lie in the temporary folder, so a real administrator's configuration on the
  // machine has no influence.
  const oc::ManagedTier tier{tmp.path() / "admin", tmp.path() / "prefs.plist"};
  const fs::path user = tmp.path() / "user" / "opencode.json";
  EXPECT_EQ(oc::managed_provider_source(tier, user), std::nullopt);
  // The block comment is not removed, so the file does not parse and names no source, even though
  // the provider's name is in it.
  put(tier.dir / "opencode.json", "/* c */ {\"provider\": {\"veltranquist\": {}}}");
  EXPECT_EQ(oc::managed_provider_source(tier, user), std::nullopt);
  // A byte order mark and indented comment lines are accepted, and here the key is `providers`.
  put(tier.dir / "opencode.jsonc", "\xEF\xBB\xBF// note\n  // more\n{\"providers\": {\"veltranquist\": {}}}");
  EXPECT_EQ(oc::managed_provider_source(tier, user), tier.dir / "opencode.jsonc");
  // Taken away so that the search gets as far as the preferences file. The .json file is still
  // there and still does not count.
  fs::remove(tier.dir / "opencode.jsonc");
  put(tier.preferences, "<plist>veltranquist</plist>");
  EXPECT_EQ(oc::managed_provider_source(tier, user), tier.preferences);
  // The whole comment line goes, its line break included.
  EXPECT_EQ(oc::strip_line_comments("a\n // b\nc"), "a\nc");
}

// OpenCode's Linux release reads an administrator's configuration from
// "/etc/opencode"; a folder named in the bridge's configuration comes first.
TEST(OpenCodeManagedTier, TheFolderIsTheOneOpenCodeReadsUnlessConfigured) {
  veltranquist_bridge::home_test::TempHome home(false);
  ft::TempDir root;
  // Absolute paths are looked up below this root, so "/srv/opencode" becomes a folder inside the
  // temporary one.
  const veltranquist_bridge::SystemRoot sys{root.path()};
  const fs::path user = home.dir.path() / "config" / "opencode" / "opencode.json";
  struct Case {
    const char* name;
    std::string config;  // the bridge's configuration file; empty: none
    fs::path want;
  } cases[] = {
      {"no configuration", "", root.path() / "etc/opencode"},
      {"a configured folder", "[opencode]\nmanaged_dir = \"/srv/opencode\"\n", root.path() / "srv/opencode"},
  };
  for (const auto& c : cases) {
    // Removes the configuration of the case before. The folders stay, so in the second case the
    // default folder still holds a provider and the configured one has to win over it.
    fs::remove(home.config_file());
    if (!c.config.empty()) home.write_config(c.config);
    const auto tier = oc::ManagedTier::current(sys);
    EXPECT_EQ(tier.dir, c.want) << c.name;
    put(c.want / "opencode.json", R"({"providers": {"veltranquist": {}}})");
    EXPECT_EQ(oc::managed_provider_source(tier, user), c.want / "opencode.json") << c.name;
  }
}

// --- the client ------------------------------------------------------------

class FakeClient : public ::testing::Test {
 protected:
  ft::TempDir tmp;
  fs::path program = tmp.path() / "opencode";

  // Puts a shell script in the client's place and runs it through the real process code. The
  // scripts ignore the argument, so each one decides freely what to print and how to end.
  client::ClientRun run(const std::string& script, std::uint32_t limit = 5) {
    put(program, "#!/bin/sh\n" + script);
    // A newly written file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(program, fs::perms::owner_all);
    static const std::string kArgs[] = {"--version"};
    return client::run_program(program, kArgs, limit);
  }
};

TEST_F(FakeClient, VersionOutputsAndFailures) {
  struct Case {
    std::string script;
    std::string expected;  // the version, or the error's text
  };
  // A leading "opencode" or "v" is accepted, but "1.4" lacks the third part and is quoted in the
  // error without its spaces. A failing exit code counts even when the output holds a good
  // version, and death by a signal is reported as -1.
  const Case cases[] = {
      {"echo 'opencode 1.4.2'", "1.4.2"}, {"echo v1.4.2", "1.4.2"},  {"echo '  1.4  '", "unrecognised output 1.4"},
      {"echo 1.4.2; exit 2", "exit 2"},   {"kill -9 $$", "exit -1"},
  };
  for (const auto& c : cases) {
    const auto probe = client::version_of(run(c.script));
    if (const auto* v = std::get_if<client::ClientVersion>(&probe)) {
      EXPECT_EQ(v->version.to_string(), c.expected) << c.script;
    } else {
      ASSERT_TRUE(std::holds_alternative<client::ClientProbeError>(probe)) << c.script;
      EXPECT_EQ(std::get<client::ClientProbeError>(probe).message(), c.expected) << c.script;
    }
  }
}

// The limit is one second and the script sleeps for thirty. The bound of ten leaves room for a
// slow machine and is still far too short for the sleep to have run to its end.
TEST_F(FakeClient, ASleepingClientIsKilledAtTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  const auto out = run("sleep 30", 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<client::ClientProbeError>(out));
  EXPECT_EQ(std::get<client::ClientProbeError>(out).message(), "timed out");
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(OpenCodeClient, SupportedVersionsAndParsing) {
  // `value` throws for text without a version, so a bad literal fails the test at once.
  const auto v = [](const char* t) { return client::parse_version(t).value(); };
  EXPECT_TRUE(v("2.0.30").is_supported());
  EXPECT_TRUE(v("opencode v2.1.0").is_supported());
  // 2.0.30 is the lowest supported version. Its own beta sorts before it and is therefore not
  // supported either.
  EXPECT_FALSE(v("2.0.29").is_supported());
  EXPECT_FALSE(v("2.0.30-beta.1").is_supported());
  EXPECT_EQ(client::parse_version("no version here"), std::nullopt);
}

// --- the round trip --------------------------------------------------------

TEST(OpenCodeRoundTrip, ComparesTheWrittenPoliciesAsAnOrderedSubsequence) {
  const auto written = rt::written_config(
      "/x/opencode.json",
      parse_object(R"({"providers":{"veltranquist":{}},"policies":[{"effect":"a","action":"p","resource":"1"},)"
                   R"({"effect":"b","action":"p","resource":"2"}]})"));
  // The provider is found under the older key `provider`. Of the two written policies the first
  // matches the second loaded one, and nothing comes after that to match "b p 2", so a swap costs
  // one loss and not two.
  const auto swapped = rt::compare(
      {written},
      parse_object(R"({"provider":{"veltranquist":{}},"policies":[{"effect":"b","action":"p","resource":"2"},)"
                   R"({"effect":"a","action":"p","resource":"1"}]})"));
  const auto* losses = std::get_if<rt::Losses>(&swapped);
  ASSERT_NE(losses, nullptr);
  ASSERT_EQ(losses->size(), 1u);
  EXPECT_EQ(losses->front().text(), "policies[1] in /x/opencode.json is not loaded: b p 2");

  // With nothing loaded, the provider and both policies are lost, three in all, and the provider
  // is listed first.
  const auto none = rt::compare({written}, parse_object(R"({"providers":{}})"));
  ASSERT_TRUE(std::holds_alternative<rt::Losses>(none));
  EXPECT_EQ(std::get<rt::Losses>(none).front().text(), "provider `veltranquist` from /x/opencode.json is not loaded");
  EXPECT_EQ(std::get<rt::Losses>(none).size(), 3u);

  // A file without the bridge's provider has nothing that could be lost, so even an empty
  // configuration verifies.
  const auto no_provider = rt::written_config("/x/opencode.json", parse_object("{}"));
  EXPECT_TRUE(std::holds_alternative<rt::Verified>(rt::compare({no_provider}, parse_object("{}"))));
}

TEST(OpenCodeRoundTrip, ReadsOpenCodesOutputFromTheFirstBrace) {
  ft::TempDir tmp;
  const fs::path source = tmp.path() / "opencode.json";
  put(source, R"({"providers":{"veltranquist":{}}})");
  int runs = 0;
  const auto with = [&](std::string out) {
    return [&runs, out] {
      ++runs;
      return client::ClientRun(out);
    };
  };
  // Log text ahead of the JSON is skipped, as the client may print some before its configuration.
  EXPECT_EQ(rt::describe(rt::check(source, with("INFO starting\n{\"providers\":{\"veltranquist\":{}}}"))), "verified");
  EXPECT_EQ(rt::describe(rt::check(source, with("no json"))).rfind("`opencode debug config` is not JSON: ", 0), 0u);
  // A source that is not a JSON file, or that does not exist, gives nothing to compare.
  EXPECT_TRUE(std::holds_alternative<rt::NothingToCompare>(rt::check(tmp.path() / "prefs.plist", with("{}"))));
  EXPECT_TRUE(std::holds_alternative<rt::NothingToCompare>(rt::check(tmp.path() / "missing.json", with("{}"))));
  // Just the first two checks started the client; the last two ended before that.
  EXPECT_EQ(runs, 2);
}

}  // namespace
