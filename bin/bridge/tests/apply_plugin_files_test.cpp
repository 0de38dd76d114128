// What the apply step writes into and reads from each plugin folder: the hook
// file, the managed plugin.json fields, the bundle's MCP declarations, skill
// bodies, and the Node packages its lockfile pins.
#include <veltranquist_bridge/host_sync/hooks_schema.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_bridge/sync/apply/hooks.hpp>
#include <veltranquist_bridge/sync/apply/loopback.hpp>
#include <veltranquist_bridge/sync/apply/node_deps.hpp>
#include <veltranquist_bridge/sync/apply/plugin_files.hpp>
#include <veltranquist_bridge/sync/apply/skill_bodies.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/codec.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apply_test_support.hpp"
#include "fsutil_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace ap = veltranquist_bridge::sync::apply;
namespace hs = veltranquist_bridge::host_sync::hooks_schema;
namespace fs = std::filesystem;
using vb::fsutil_test::mode_of;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::fsutil_test::TempDir;
using veltranquist_models::bridge::manifest::entries::HookEntry;
using veltranquist_models::bridge::manifest::entries::PluginEntry;

// The refs argument is the JSON text of the plugin's hook references. The plugin id is fixed to
// "p", which is why the expected hook addresses below end in plugin_id=p.
PluginEntry with_hooks(const std::string& refs) {
  vq_test_gateway::bridge::PluginSpec spec{"p", {}};
  spec.hooks = refs;
  return vb::apply_test::entry_of(spec);
}

// A manifest with the single hook "lint", the id that an include list must name to pick it up. The
// digest is 64 letters a, the length of a SHA-256 in hex. A fixture that does not parse throws, so
// it fails its test at once instead of passing on an empty list.
std::vector<HookEntry> manifest_hooks() {
  auto h = veltranquist_json::from_str<std::vector<HookEntry>>(
      R"([{"id":"lint","name":"Lint","description":"","version":"1","event":"Stop","matcher":"","command":"make lint",)"
      R"("is_async":true,"timeout":30,"category":"custom","sha256":")" +
      std::string(64, 'a') + R"("}])");
  if (!h) throw std::runtime_error(h.error().message());
  return *h;
}

// Flattens one event's groups into a list in file order, so a single comparison checks both which
// hooks are there and their sequence. Matchers are dropped and have to be checked apart. An event
// that is absent throws from at() rather than giving an empty list.
std::vector<std::string> matcher_kinds(const hs::HooksFile& f, const std::string& event) {
  std::vector<std::string> out;
  for (const auto& m : f.hooks.at(event))
    for (const auto& e : m.hooks) {
      if (const auto* http = std::get_if<hs::HttpHook>(&e.value))
        out.push_back("http " + http->url);
      else
        out.push_back("command " + std::get<hs::CommandHook>(e.value).command);
    }
  return out;
}

TEST(ApplyHooks, GroupsAreWrittenInOrder) {
  const auto hooks = manifest_hooks();
  const std::string origin = "http://127.0.0.1:48217";
  const fs::path exe = "/opt/Quenvar Bridge/it's here/quenvar-bridge";
  // The path holds a space and an apostrophe, so it must be quoted for a shell. Inside single
  // quotes the apostrophe closes the quote, adds an escaped one and opens it again: it's becomes
  // it'\''s.
  const std::string comms = "'/opt/Quenvar Bridge/it'\\''s here/quenvar-bridge' comms-drain";

  auto none = ap::hooks::build_hooks(with_hooks("{}"), hooks, origin, "", exe);
  EXPECT_EQ(hs::write(none), hs::write(hs::HooksFile{}));
  // Comms without governance, and with an empty bearer, gives no events at all, although the
  // executable's path is known.
  auto comms_only = ap::hooks::build_hooks(with_hooks(R"({"comms":true})"), hooks, origin, "", exe);
  EXPECT_TRUE(comms_only.hooks.empty());

  // "gone" names no manifest hook and simply leaves nothing behind, while "lint" joins the event
  // it declares, Stop.
  auto all = ap::hooks::build_hooks(with_hooks(R"({"governance":true,"comms":true,"include":["lint","gone"]})"), hooks,
                                    origin, "Bearer tok", exe);
  EXPECT_EQ(all.hooks.size(), 13u);
  const std::string track = "http " + origin + "/api/public/hooks/track?plugin_id=p";
  EXPECT_EQ(matcher_kinds(all, "PreToolUse"),
            std::vector<std::string>{"http " + origin + "/api/public/hooks/govern?plugin_id=p"});
  EXPECT_EQ(matcher_kinds(all, "UserPromptSubmit"), (std::vector<std::string>{track, "command " + comms}));
  // The order within an event is tracking, then comms, then the manifest's own hooks. The lookup
  // of lint at index 2 below depends on it.
  EXPECT_EQ(matcher_kinds(all, "Stop"), (std::vector<std::string>{track, "command " + comms, "command make lint"}));
  const auto& pre = std::get<hs::HttpHook>(all.hooks.at("PreToolUse")[0].hooks[0].value);
  EXPECT_EQ(pre.headers.at("Authorization"), "Bearer tok");
  EXPECT_EQ(pre.timeout, 10u);
  EXPECT_FALSE(pre.async);
  const auto& lint = std::get<hs::CommandHook>(all.hooks.at("Stop")[2].hooks[0].value);
  // The manifest gave an empty matcher, which is written as "*".
  EXPECT_EQ(all.hooks.at("Stop")[2].matcher, "*");
  EXPECT_EQ(lint.timeout, 30u);
  EXPECT_EQ(lint.async, true);
  EXPECT_EQ(lint.event, "Stop");
  // Without the executable's path there is no comms entry.
  auto no_exe =
      ap::hooks::build_hooks(with_hooks(R"({"governance":true,"comms":true})"), hooks, origin, "b", std::nullopt);
  EXPECT_EQ(matcher_kinds(no_exe, "Stop"), std::vector<std::string>{track});
}

TEST(ApplyHooks, HookFileHoldsTheHookBearerAndIsPrivate) {
  TempDir d;
  // Both XDG folders point into the temporary folder before the first call, so code that looks
  // them up finds these and not the user's own.
  vb::fsutil_test::ScopedEnv config_home("XDG_CONFIG_HOME", (d / "config").string());
  vb::fsutil_test::ScopedEnv state_home("XDG_STATE_HOME", (d / "state").string());
  vb::obs::capture::Capture cap;
  vb::proxy::LoopbackEndpoint endpoint{48217, std::nullopt};
  // The include names a hook the manifest lacks. That costs one log entry, checked below, and does
  // not fail the write. Neither the plugin folder nor its hooks folder exists yet.
  auto receipt = ap::hooks::write_hooks_json(endpoint, with_hooks(R"({"governance":true,"include":["missing"]})"),
                                             d / "p", manifest_hooks());
  ASSERT_TRUE(receipt) << receipt.error().message();
  const auto path = d / "p/hooks/hooks.json";
  EXPECT_EQ(receipt->path, path);
  EXPECT_EQ(mode_of(path), 0600u);
  auto back = hs::read(slurp(path));
  ASSERT_TRUE(back);
  // The file is parsed back and its header compared with a bearer asked of the endpoint
  // separately, so the test also needs the endpoint to give the same answer twice for one plugin
  // id.
  const auto& pre = std::get<hs::HttpHook>(back->hooks.at("PreToolUse")[0].hooks[0].value);
  EXPECT_EQ(pre.headers.at("Authorization"),
            *endpoint.hook_bearer(veltranquist_identifiers::PluginId::try_new("p").value()));
  ASSERT_EQ(cap.with_message("plugin references a hook that is not in the manifest; skipping").size(), 1u);

  // A plugin with nothing to hook still gets the file.
  ASSERT_TRUE(ap::hooks::write_hooks_json(endpoint, with_hooks("{}"), d / "q", {}));
  EXPECT_EQ(slurp(d / "q/hooks/hooks.json"), hs::write(hs::HooksFile{}));
}

TEST(ApplyHooks, PluginJsonGetsTheManagedFields) {
  struct Case {
    const char* name;
    const char* folder;
    const char* before;
    const char* after;  // null: unchanged
  };
  // A key that exists is changed where it stands and a missing one goes to the end: "hooks":"x"
  // stays first in the second case, and installationPreference is added last in the first. A file
  // that already has both values keeps its compact bytes, which shows it was not written again,
  // since a rewrite would indent it.
  const Case cases[] = {
      {"appended", ".claude-plugin", R"({"name":"p","hooks":"./hooks/hooks.json"})",
       "{\n  \"name\": \"p\",\n  \"hooks\": \"./hooks/hooks.json\",\n  \"installationPreference\": \"required\"\n}"},
      {"replaced_in_place", "claude-plugin", R"({"hooks":"x","name":"p","installationPreference":"optional"})",
       "{\n  \"hooks\": \"./hooks/hooks.json\",\n  \"name\": \"p\",\n  \"installationPreference\": \"required\"\n}"},
      {"already_managed", ".claude-plugin", R"({"hooks":"./hooks/hooks.json","installationPreference":"required"})",
       nullptr},
  };
  for (const auto& c : cases) {
    TempDir d;
    fs::create_directories(d / c.folder);
    spit(d / c.folder / "plugin.json", c.before);
    auto r = ap::hooks::ensure_plugin_json_managed_fields(d.path());
    ASSERT_TRUE(r && std::holds_alternative<ap::hooks::Managed>(*r)) << c.name;
    EXPECT_EQ(slurp(d / c.folder / "plugin.json"), c.after ? c.after : c.before) << c.name;
  }
  TempDir d;
  EXPECT_TRUE(std::holds_alternative<ap::hooks::Missing>(*ap::hooks::ensure_plugin_json_managed_fields(d.path())));
  // With both folder spellings present, the dotted one decides. Its array is reported as
  // unreadable, with no fall back to the valid file in the other folder, which stays as it was.
  fs::create_directories(d / ".claude-plugin");
  fs::create_directories(d / "claude-plugin");
  spit(d / "claude-plugin/plugin.json", "{}");
  spit(d / ".claude-plugin/plugin.json", "[1]");
  auto bad = ap::hooks::ensure_plugin_json_managed_fields(d.path());
  ASSERT_TRUE(bad);
  ASSERT_TRUE(std::holds_alternative<ap::hooks::Unreadable>(*bad));
  EXPECT_EQ(std::get<ap::hooks::Unreadable>(*bad).text,
            (d / ".claude-plugin/plugin.json").string() + " is not a JSON object");
  EXPECT_EQ(slurp(d / "claude-plugin/plugin.json"), "{}");
  spit(d / ".claude-plugin/plugin.json", "{");
  EXPECT_TRUE(std::get<ap::hooks::Unreadable>(*ap::hooks::ensure_plugin_json_managed_fields(d.path()))
                  .text.starts_with((d / ".claude-plugin/plugin.json").string() + " is not valid JSON: "));
}

TEST(ApplyPluginFiles, BundledMcpServersAreNamedAndStripped) {
  TempDir d;
  // A folder without .mcp.json is no error and yields no names.
  EXPECT_EQ(*ap::plugin_files::extract_mcp_servers(d.path()), std::vector<std::string>{});
  spit(d / ".mcp.json", R"({"mcpServers":{"zeta":{},"alpha":{"command":"x"}},"other":1})");
  // The names come back sorted, not in file order, and the whole file goes, including keys other
  // than mcpServers.
  EXPECT_EQ(*ap::plugin_files::extract_mcp_servers(d.path()), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_FALSE(fs::exists(d / ".mcp.json"));
  spit(d / ".mcp.json", R"({"other":1})");
  EXPECT_EQ(*ap::plugin_files::extract_mcp_servers(d.path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(d / ".mcp.json"));
  spit(d / ".mcp.json", "not json");
  auto bad = ap::plugin_files::extract_mcp_servers(d.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("serialize " + (d / ".mcp.json").string() + " is not valid JSON"));
  // A file that cannot be parsed is left in place. Removal follows only a successful read.
  EXPECT_TRUE(fs::exists(d / ".mcp.json"));
}

TEST(ApplyLoopback, LoopbackServersArePointedAtTheGateway) {
  using veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer;
  auto servers = veltranquist_json::from_str<std::vector<ManagedMcpServer>>(
      R"([{"name":"a","url":"http://localhost:9000/mcp/a?x=1"},{"name":"b","url":"http://127.4.5.6/b"},)"
      R"({"name":"c","url":"http://[::1]:7/c"},{"name":"d","url":"http://10.0.0.1:9000/d"}])");
  ASSERT_TRUE(servers) << servers.error().message();
  auto urls = [](const std::vector<ManagedMcpServer>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.url.as_str());
    return out;
  };
  EXPECT_EQ(urls(ap::loopback::rewrite_loopback_urls(*servers, "https://gw.example:8443")),
            (std::vector<std::string>{"https://gw.example:8443/mcp/a?x=1", "https://gw.example:8443/b",
                                      "https://gw.example:8443/c", "http://10.0.0.1:9000/d"}));
  // The gateway's scheme, host and port replace the server's as a unit. With no port in the
  // gateway address the old 9000 disappears too, while the path and query stay.
  EXPECT_EQ(urls(ap::loopback::rewrite_loopback_urls(*servers, "https://gw.example")),
            (std::vector<std::string>{"https://gw.example/mcp/a?x=1", "https://gw.example/b", "https://gw.example/c",
                                      "http://10.0.0.1:9000/d"}));
  // The host name is matched without regard to case, and a localhost gateway is written as
  // 127.0.0.1.
  EXPECT_EQ(urls(ap::loopback::rewrite_loopback_urls(*servers, "http://LOCALHOST:4000"))[0],
            "http://127.0.0.1:4000/mcp/a?x=1");
  // A gateway address that does not parse leaves the list as it was.
  EXPECT_EQ(urls(ap::loopback::rewrite_loopback_urls(*servers, "not a url")), urls(*servers));
  // A gateway on an IPv6 address keeps its brackets in the rewritten address.
  EXPECT_EQ(urls(ap::loopback::rewrite_loopback_urls(*servers, "https://[2001:db8::1]:8443")),
            (std::vector<std::string>{"https://[2001:db8::1]:8443/mcp/a?x=1", "https://[2001:db8::1]:8443/b",
                                      "https://[2001:db8::1]:8443/c", "http://10.0.0.1:9000/d"}));
  EXPECT_EQ(urls(ap::loopback::rewrite_loopback_urls(*servers, "http://[::1]:4000"))[0], "http://[::1]:4000/mcp/a?x=1");
}

TEST(ApplySkillBodies, BodiesComeFromPluginFilesWhenTheirDigestMatches) {
  using veltranquist_models::bridge::manifest::entries::SkillEntry;
  TempDir d;
  fs::create_directories(d / "plugins/p/skills/x");
  // The digest covers the body alone: the front matter, the blank line after it and the final
  // newline are cut before hashing, so this file matches the digest of "Do the thing.".
  spit(d / "plugins/p/skills/x/SKILL.md", "---\nname: x\n---\n\nDo the thing.\n");
  spit(d / "plugins/p/plain.md", "Whole text\n");
  spit(d / "outside.md", "Outside\n");
  // The digest is computed from the body argument, so passing a text other than the file's makes a
  // mismatch. The extra text is spliced in right after the digest and must therefore begin with
  // its own comma.
  auto skill = [](std::string source_json, const std::string& body, std::string extra = "") {
    auto s = veltranquist_json::from_str<SkillEntry>(R"({"id":"s1","name":"s1","description":"","file_path":"x",)"
                                                     R"("sha256":")" +
                                                     vq_test_gateway::bridge::sha256_hex(body) + "\"" + extra +
                                                     (source_json.empty() ? "" : ",\"source\":" + source_json) + "}");
    if (!s) throw std::runtime_error(s.error().message());
    return *s;
  };
  vb::obs::capture::Capture cap;
  auto from_file = skill(R"({"plugin_id":"p","path":"skills/x/SKILL.md"})", "Do the thing.");
  EXPECT_TRUE(ap::skill_bodies::resolve(d / "plugins", from_file));
  EXPECT_EQ(from_file.instructions, "Do the thing.");
  auto plain = skill(R"({"plugin_id":"p","path":"plain.md"})", "Whole text");
  EXPECT_TRUE(ap::skill_bodies::resolve(d / "plugins", plain));
  EXPECT_EQ(plain.instructions, "Whole text");
  // Instructions that are already present are kept, and the source path, which would be refused
  // otherwise, plays no part.
  auto given = skill(R"({"plugin_id":"p","path":"../../etc/passwd"})", "x", R"(,"instructions":"given")");
  EXPECT_TRUE(ap::skill_bodies::resolve(d / "plugins", given));
  EXPECT_EQ(given.instructions, "given");

  struct Withheld {
    SkillEntry skill;
    std::string reason;
  };
  std::vector<Withheld> withheld = {
      {skill(R"({"plugin_id":"p","path":"../x"})", "x"), "unsafe source path"},
      // A plugin id that climbs out of the plugins folder, even to a file whose digest matches.
      {skill(R"({"plugin_id":"..","path":"outside.md"})", "Outside"), "unsafe source path"},
      {skill(R"({"plugin_id":"p/../..","path":"outside.md"})", "Outside"), "unsafe source path"},
      {skill(R"({"plugin_id":"q","path":"a.md"})", "x"), "read " + (d / "plugins/q/a.md").string()},
      {skill(R"({"plugin_id":"p","path":"plain.md"})", "other"),
       "digest " + vq_test_gateway::bridge::sha256_hex("Whole text") + " does not match the signed " +
           vq_test_gateway::bridge::sha256_hex("other")},
  };
  for (auto& w : withheld) {
    EXPECT_FALSE(ap::skill_bodies::resolve(d / "plugins", w.skill));
    EXPECT_FALSE(w.skill.instructions);
  }
  auto logged = cap.with_message("skill body could not be taken from its plugin file; skill withheld this run");
  // One entry for each withheld skill, in the order they were tried, lets the loop pair them by
  // index. The three skills resolved above must not have logged this message, as the capture was
  // already running.
  ASSERT_EQ(logged.size(), withheld.size());
  for (std::size_t i = 0; i < withheld.size(); ++i) EXPECT_EQ(logged[i].field("reason"), withheld[i].reason);
}

// A fake package manager on PATH records its arguments and working folder.
struct FakeNode : ::testing::Test {
  // The order of the members matters: plugin is initialised from d, so d has to come first.
  TempDir d;
  fs::path plugin = d / "plugin";
  std::optional<vb::fsutil_test::ScopedEnv> path;

  // The fake comes first on PATH and hides any real tool of that name. The system folders stay
  // behind it because the scripts call mkdir, head and tr. Calling this again replaces both the
  // script and the PATH override.
  void tool(const std::string& name, const std::string& body) {
    fs::create_directories(d / "bin");
    spit(d / "bin" / name, "#!/bin/sh\n" + body);
    fs::permissions(d / "bin" / name, fs::perms(0755));
    path.emplace("PATH", (d / "bin").string() + ":/usr/bin:/bin");
  }
  // The lockfile's text is a dummy, since its file name is what selects the package manager.
  void bundle(const std::string& lockfile) {
    fs::create_directories(plugin);
    spit(plugin / "package.json", "{\"name\":\"p\"}");
    spit(plugin / lockfile, "lock");
  }
};

TEST_F(FakeNode, NpmCiRunsOnceAndTheMarkerRemembersIt) {
  // The script appends to the calls file, so a second run would show as a second line. That is how
  // the unchanged file further down proves the marker prevented one.
  tool("npm", "echo \"$PWD $*\" >> \"" + (d / "calls").string() + "\"\nmkdir -p node_modules\n");
  EXPECT_TRUE(std::holds_alternative<ap::node_deps::NotNeeded>(ap::node_deps::install(plugin)));
  fs::create_directories(plugin);
  spit(plugin / "package.json", "{}");
  EXPECT_TRUE(std::holds_alternative<ap::node_deps::NotNeeded>(ap::node_deps::install(plugin)));  // no lockfile

  bundle("package-lock.json");
  EXPECT_EQ(ap::node_deps::install(plugin), ap::node_deps::NodeInstall(ap::node_deps::Installed{"npm"}));
  EXPECT_EQ(slurp(d / "calls"), plugin.string() + " ci --ignore-scripts --no-audit --no-fund\n");
  EXPECT_EQ(slurp(plugin / "node_modules" / std::string(ap::node_deps::kMarker)),
            *ap::node_deps::install_digest(plugin, "package-lock.json"));
  EXPECT_TRUE(std::holds_alternative<ap::node_deps::AlreadyInstalled>(ap::node_deps::install(plugin)));
  EXPECT_EQ(slurp(d / "calls"), plugin.string() + " ci --ignore-scripts --no-audit --no-fund\n");
  // Without its marker, node_modules does not count as installed, even though the inputs are the
  // same.
  fs::remove(plugin / "node_modules" / std::string(ap::node_deps::kMarker));
  EXPECT_TRUE(std::holds_alternative<ap::node_deps::Installed>(ap::node_deps::install(plugin)));
}

TEST_F(FakeNode, BunLockfileSelectsBun) {
  tool("bun", "echo \"$*\" > \"" + (d / "calls").string() + "\"\n");
  bundle("bun.lockb");
  EXPECT_EQ(ap::node_deps::install(plugin), ap::node_deps::NodeInstall(ap::node_deps::Installed{"bun"}));
  EXPECT_EQ(slurp(d / "calls"), "install --frozen-lockfile --ignore-scripts\n");
}

TEST_F(FakeNode, FailuresBecomeTexts) {
  bundle("package-lock.json");
  // This folder does not exist, so no npm can be found, not even one installed on the machine.
  path.emplace("PATH", (d / "empty").string());
  EXPECT_EQ(
      ap::node_deps::install(plugin),
      ap::node_deps::NodeInstall(ap::node_deps::Failed{"npm is not on PATH, so package-lock.json was not installed"}));

  tool("npm", "head -c 9600 /dev/zero | tr '\\0' x >&2; printf 'END' >&2; exit 3\n");
  auto failed = ap::node_deps::install(plugin);
  ASSERT_TRUE(std::holds_alternative<ap::node_deps::Failed>(failed));
  const auto& text = std::get<ap::node_deps::Failed>(failed).text;
  // The last 400 characters of error output are kept: 9600 x and END make 9603, of which 397 x and
  // the 3 letters of END remain.
  EXPECT_EQ(text, "npm exited with exit status: 3: " + std::string(397, 'x') + "END");
  EXPECT_FALSE(fs::exists(plugin / "node_modules" / std::string(ap::node_deps::kMarker)));

  // With exec the shell becomes the sleep itself, so stopping the child leaves no separate sleeper
  // behind.
  tool("npm", "exec sleep 30\n");
  auto hung = ap::node_deps::install(plugin, std::chrono::milliseconds(1000));
  EXPECT_EQ(hung,
            ap::node_deps::NodeInstall(ap::node_deps::Failed{"npm exceeded the 1s install deadline and was stopped"}));
}

// A package manager may write far more warnings than are kept; it must never
// meet a closed pipe for them, and a failure is named by the end of its output.
TEST_F(FakeNode, ErrorOutputBeyondWhatIsKeptIsStillRead) {
  bundle("package-lock.json");
  // `tr` dies of a broken pipe when the reader stops early, and the install with it.
  const std::string warnings = "head -c 200000 /dev/zero | tr '\\0' w >&2 || exit 7\n";
  tool("npm", warnings + "mkdir -p node_modules\n");
  EXPECT_EQ(ap::node_deps::install(plugin), ap::node_deps::NodeInstall(ap::node_deps::Installed{"npm"}));

  // The install above succeeded, so its packages must go, or this one could be taken as already
  // done.
  fs::remove_all(plugin / "node_modules");
  tool("npm", warnings + "printf 'THE-REAL-ERROR' >&2; exit 3\n");
  // Again 400 characters: 386 w and the 14 of THE-REAL-ERROR. Status 3 rather than 7 shows that
  // all the warnings were read before the script failed.
  EXPECT_EQ(ap::node_deps::install(plugin),
            ap::node_deps::NodeInstall(
                ap::node_deps::Failed{"npm exited with exit status: 3: " + std::string(386, 'w') + "THE-REAL-ERROR"}));

  // A child that leaves a writer behind still ends the install.
  tool("npm", "(while echo spam; do :; done) >&2 &\nmkdir -p node_modules\n");
  // The background loop inherits the error pipe and holds it open, so end of file does not come
  // when npm exits. The install has to finish on the child's exit instead.
  EXPECT_EQ(ap::node_deps::install(plugin), ap::node_deps::NodeInstall(ap::node_deps::Installed{"npm"}));
}

}  // namespace
