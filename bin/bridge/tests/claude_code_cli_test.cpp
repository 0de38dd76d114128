// The Claude Code writer against a Claude Code home in a temporary folder: the
// files it mirrors, what it leaves of the user's, and what clear withdraws.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/mdm/error.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/mcp_policy.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/mirror.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>

#include "claude_code_test_support.hpp"
#include "host_writer_test_support.hpp"
#include "tree_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace ct = vb::claude_code_test;
namespace fs = std::filesystem;
using vb::fsutil_test::mode_of;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::host_sync::ApplyError;

namespace {

// Text that does not parse, or a top level that is not an object, throws and fails the test at
// that point. Each call reads the file again, so an object fetched before a sync does not show
// what the sync changed.
boost::json::object json_at(const fs::path& p) { return boost::json::parse(slurp(p)).as_object(); }

// The keys come in the order they have in the document, so a comparison also checks that the
// user's entries stay in front and the bridge's are added behind them.
std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

// The user's own entries, in place before the first sync.
void seed_user_files(const ct::ClaudeHome& h) {
  // The three files describe one marketplace of the user's, `theirs`. It has one plugin switched
  // on and one switched off, so a sync that resets either value is noticed.
  fs::create_directories(h.plugins());
  spit(h.cc() / "settings.json",
       R"({"theme": "dark", "enabledPlugins": {"mine@theirs": true, "off@theirs": false},)"
       R"( "extraKnownMarketplaces": {"theirs": {"source": {"source": "github", "repo": "o/r"}}}})");
  spit(h.plugins() / "known_marketplaces.json", R"({"theirs": {"source": {"source": "github", "repo": "o/r"}}})");
  spit(h.plugins() / "installed_plugins.json", R"({"version": 2, "plugins": {"mine@theirs": []}})");
}

TEST(ClaudeCodeWriter, MirrorsTheMarketplaceAndKeepsTheUsersEntries) {
  ct::ClaudeHome h;
  seed_user_files(h);
  auto applied = h.apply(ct::sample_manifest());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->warnings.empty());

  const fs::path market = h.plugins() / "marketplaces" / "m";
  auto doc = json_at(market / ".claude-plugin" / "marketplace.json");
  // The whole key list is compared, so an extra key in the catalogue fails the test as well as a
  // missing one.
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"$schema", "name", "description", "owner", "metadata", "plugins"}));
  EXPECT_EQ(doc.at("name"), "m");
  EXPECT_EQ(doc.at("description"), "M");
  EXPECT_EQ(boost::json::serialize(doc.at("metadata")),
            R"({"version":"2026-12-17T00:00:00Z-0123abcd","pluginRoot":"./plugins"})");
  EXPECT_EQ(boost::json::serialize(doc.at("plugins")),
            R"([{"name":"p","source":"./plugins/p","description":"Plugin P","version":"1.0.0"}])");

  auto known = json_at(h.plugins() / "known_marketplaces.json");
  EXPECT_EQ(keys_of(known), (std::vector<std::string>{"theirs", "m"}));
  EXPECT_EQ(known.at("m").at("source").at("source"), "directory");
  // Claude Code is given the absolute path of the mirrored folder, the same one that the settings
  // carry below under `extraKnownMarketplaces`. The two files have to agree on it.
  EXPECT_EQ(known.at("m").at("installLocation").as_string(), market.string());
  EXPECT_EQ(known.at("m").at("lastUpdated"), "2026-12-17T00:00:00+00:00");

  auto installed = json_at(h.plugins() / "installed_plugins.json");
  EXPECT_EQ(installed.at("version"), 2);
  EXPECT_EQ(keys_of(installed.at("plugins").as_object()), (std::vector<std::string>{"mine@theirs", "p@m"}));
  const auto& record = installed.at("plugins").at("p@m").as_array().at(0).as_object();
  EXPECT_EQ(record.at("scope"), "user");
  // The install record points at the copy in the cache, not at the one inside the marketplace
  // folder. That is why each plugin is mirrored twice and both copies are checked below.
  EXPECT_EQ(record.at("installPath").as_string(), (h.plugins() / "cache" / "m" / "p" / "current").string());

  auto settings = json_at(h.cc() / "settings.json");
  EXPECT_EQ(keys_of(settings), (std::vector<std::string>{"theme", "enabledPlugins", "extraKnownMarketplaces"}));
  EXPECT_EQ(keys_of(settings.at("enabledPlugins").as_object()),
            (std::vector<std::string>{"mine@theirs", "off@theirs", "p@m"}));
  EXPECT_EQ(settings.at("enabledPlugins").at("p@m"), true);
  // The plugin the user switched off must stay off; the bridge switches on its own `p@m` and
  // nothing else.
  EXPECT_EQ(settings.at("enabledPlugins").at("off@theirs"), false);
  EXPECT_EQ(boost::json::serialize(settings.at("extraKnownMarketplaces").at("m")),
            R"({"source":{"source":"directory","path":")" + market.string() + R"("}})");
  // This sidecar file is the bridge's record of which marketplaces it wrote. Later runs and clear
  // rely on it to tell the bridge's entries from the user's.
  EXPECT_EQ(boost::json::serialize(json_at(h.plugins() / ".veltranquist-marketplaces.json")),
            R"({"marketplaces":["m"]})");

  // Both copies are adapted for Claude Code.
  for (const fs::path& copy : {market / "plugins" / "p", h.plugins() / "cache" / "m" / "p" / "current"}) {
    SCOPED_TRACE(copy.string());
    auto mcp = json_at(copy / ".mcp.json");
    const auto& server = mcp.at("mcpServers").at("github").as_object();
    EXPECT_EQ(keys_of(mcp.at("mcpServers").as_object()), (std::vector<std::string>{"github"}));
    // The server is reached through the local proxy and not at its own address. The file carries a
    // bearer for it, hence the 0600 mode.
    EXPECT_EQ(server.at("url"), "http://127.0.0.1:48217/mcp/github");
    EXPECT_TRUE(server.at("headers").at("Authorization").as_string().starts_with("Bearer "));
    EXPECT_EQ(mode_of(copy / ".mcp.json"), 0600u);
    // The hooks move out of `plugin.json` into their own file, which names the host they run for
    // and must not mention the device credential header.
    EXPECT_FALSE(json_at(copy / ".claude-plugin" / "plugin.json").contains("hooks"));
    const auto hooks = slurp(copy / "hooks" / "hooks.json");
    EXPECT_NE(hooks.find(R"("x-veltranquist-host": "claude-code")"), std::string::npos);
    EXPECT_EQ(hooks.find("x-veltranquist-device-credential"), std::string::npos);
    EXPECT_EQ(mode_of(copy / "hooks" / "hooks.json"), 0600u);
    // Skills are filtered for the host: the one meant for another host is left out of both copies,
    // the other one stays.
    EXPECT_TRUE(fs::exists(copy / "skills" / "keep-me" / "SKILL.md"));
    EXPECT_FALSE(fs::exists(copy / "skills" / "codex-only"));
  }

  // Claude Code is routed through the proxy with the bridge's key helper.
  auto managed = json_at(h.policy_dir() / "managed-settings.json");
  EXPECT_EQ(managed.at("env").at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:48217");
  EXPECT_TRUE(managed.at("apiKeyHelper").as_string().ends_with("claude-key-helper.sh"));
}

TEST(ClaudeCodeWriter, ConvergesAndRestoresWhatTheUserSwitchedOff) {
  ct::ClaudeHome h;
  seed_user_files(h);
  ASSERT_TRUE(h.apply(ct::sample_manifest()));
  const fs::path files[] = {h.cc() / "settings.json",
                            h.plugins() / "known_marketplaces.json",
                            h.plugins() / "installed_plugins.json",
                            h.plugins() / ".veltranquist-marketplaces.json",
                            h.plugins() / "marketplaces" / "m" / ".claude-plugin" / "marketplace.json",
                            h.policy_dir() / "managed-settings.json"};
  std::vector<fs::file_time_type> before;
  for (const auto& f : files) {
    // The times are moved back by an hour so that a rewrite within the same clock tick would still
    // show. `before` is taken after the shift, so a file that is left alone compares equal.
    fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(1));
    before.push_back(mtime(f));
  }
  ASSERT_TRUE(h.apply(ct::sample_manifest()));
  for (std::size_t i = 0; i < std::size(files); ++i) EXPECT_EQ(mtime(files[i]), before[i]) << files[i];

  auto settings = json_at(h.cc() / "settings.json");
  // Here the user switches off a plugin that the organisation delivers. The next sync turns it on
  // again, in contrast to the user's own `off@theirs`, which keeps its value.
  settings["enabledPlugins"].as_object()["p@m"] = false;
  spit(h.cc() / "settings.json", boost::json::serialize(settings));
  ASSERT_TRUE(h.apply(ct::sample_manifest()));
  EXPECT_EQ(json_at(h.cc() / "settings.json").at("enabledPlugins").at("p@m"), true);
}

TEST(ClaudeCodeWriter, DroppedPluginsAndClearWithdrawOnlyTheBridgesEntries) {
  ct::ClaudeHome h;
  seed_user_files(h);
  // The second plugin has to be staged before the manifest names it, because the writer copies
  // from the staged folder and fails when it is missing.
  h.stage_plugin("q", "Plugin Q");
  ASSERT_TRUE(h.apply(ct::sample_manifest({"p", "q"})));
  ASSERT_TRUE(fs::exists(h.plugins() / "cache" / "m" / "q" / "current"));

  ASSERT_TRUE(h.apply(ct::sample_manifest({"p"})));
  // The plugin's whole cache folder has to go, not just the `current` copy inside it. Its entries
  // in the install record and in the settings go in the same run.
  EXPECT_FALSE(fs::exists(h.plugins() / "cache" / "m" / "q"));
  EXPECT_FALSE(fs::exists(h.plugins() / "marketplaces" / "m" / "plugins" / "q"));
  EXPECT_FALSE(json_at(h.plugins() / "installed_plugins.json").at("plugins").as_object().contains("q@m"));
  EXPECT_FALSE(json_at(h.cc() / "settings.json").at("enabledPlugins").as_object().contains("q@m"));

  ASSERT_TRUE(h.clear());
  EXPECT_FALSE(fs::exists(h.plugins() / "marketplaces" / "m"));
  EXPECT_FALSE(fs::exists(h.plugins() / "cache" / "m"));
  EXPECT_FALSE(fs::exists(h.plugins() / ".veltranquist-marketplaces.json"));
  // Searching the raw text for `@m"` finds a left-over key of this marketplace wherever it might
  // sit in the settings, not just in the list looked at next.
  EXPECT_EQ(slurp(h.cc() / "settings.json").find("@m\""), std::string::npos);
  auto settings = json_at(h.cc() / "settings.json");
  // What remains is exactly the seeded content: the same keys, values and order as before the
  // first sync.
  EXPECT_EQ(boost::json::serialize(settings.at("enabledPlugins")), R"({"mine@theirs":true,"off@theirs":false})");
  EXPECT_EQ(keys_of(settings.at("extraKnownMarketplaces").as_object()), (std::vector<std::string>{"theirs"}));
  EXPECT_EQ(keys_of(json_at(h.plugins() / "known_marketplaces.json")), (std::vector<std::string>{"theirs"}));
  EXPECT_EQ(boost::json::serialize(json_at(h.plugins() / "installed_plugins.json")),
            R"({"version":2,"plugins":{"mine@theirs":[]}})");

  // A manifest without plugins withdraws the marketplaces too.
  ASSERT_TRUE(h.apply(ct::sample_manifest()));
  // The marketplace is still named and still lists `p`, but the manifest carries no plugin.
  // Nothing is left to deliver, so the folder is withdrawn as if the marketplace had been dropped.
  ASSERT_TRUE(h.apply(ct::manifest_of(ct::manifest_json({}, R"([{"id":"m","name":"M","plugin_ids":["p"]}])"))));
  EXPECT_FALSE(fs::exists(h.plugins() / "marketplaces" / "m"));
}

// A marketplace the manifest no longer names goes with its plugins' entries;
// the one it still names stays.
TEST(ClaudeCodeWriter, AMarketplaceTheManifestDropsIsWithdrawn) {
  ct::ClaudeHome h;
  seed_user_files(h);
  // The same plugin is listed in two marketplaces and is installed twice, as `p@m` and `p@org`.
  // Dropping `org` must therefore remove by the full key; removing by plugin name would take `p@m`
  // along.
  const auto both = ct::manifest_of(ct::manifest_json(
      {"p"}, R"([{"id":"m","name":"M","plugin_ids":["p"]},{"id":"org","name":"Org","plugin_ids":["p"]}])"));
  ASSERT_TRUE(h.apply(both));
  ASSERT_TRUE(fs::exists(h.plugins() / "marketplaces" / "org" / "plugins" / "p"));

  auto applied = h.apply(ct::sample_manifest());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->warnings.empty());
  EXPECT_FALSE(fs::exists(h.plugins() / "marketplaces" / "org"));
  EXPECT_FALSE(fs::exists(h.plugins() / "cache" / "org"));
  EXPECT_TRUE(fs::exists(h.plugins() / "marketplaces" / "m" / "plugins" / "p"));
  const auto settings = json_at(h.cc() / "settings.json");
  EXPECT_EQ(keys_of(settings.at("enabledPlugins").as_object()),
            (std::vector<std::string>{"mine@theirs", "off@theirs", "p@m"}));
  EXPECT_EQ(keys_of(settings.at("extraKnownMarketplaces").as_object()), (std::vector<std::string>{"theirs", "m"}));
  EXPECT_EQ(keys_of(json_at(h.plugins() / "known_marketplaces.json")), (std::vector<std::string>{"theirs", "m"}));
  EXPECT_FALSE(json_at(h.plugins() / "installed_plugins.json").at("plugins").as_object().contains("p@org"));
  EXPECT_EQ(boost::json::serialize(json_at(h.plugins() / ".veltranquist-marketplaces.json").at("marketplaces")),
            R"(["m"])");
}

// A run that fails after it began to copy a marketplace leaves it the
// bridge's: the next run finishes it rather than taking it for the user's.
TEST(ClaudeCodeWriter, AMarketplaceARunLeftHalfCopiedIsFinishedByTheNext) {
  ct::ClaudeHome h;
  // "q" is in the manifest but not staged yet: its copy fails after "p"'s.
  const auto manifest = ct::sample_manifest({"p", "q"});
  ASSERT_FALSE(h.apply(manifest));
  // The first plugin was copied before the failure, so the folder exists although the run did not
  // complete. This is the state the next run has to recognise as its own.
  ASSERT_TRUE(fs::exists(h.plugins() / "marketplaces" / "m" / "plugins" / "p"));

  h.stage_plugin("q", "Plugin Q");
  auto applied = h.apply(manifest);
  ASSERT_TRUE(applied) << applied.error().message();
  // Had the half-copied folder been taken for the user's, the run would have succeeded too, but
  // with a warning and without `q`. The empty warning list rules that out.
  EXPECT_TRUE(applied->warnings.empty());
  EXPECT_TRUE(fs::exists(h.plugins() / "marketplaces" / "m" / "plugins" / "q"));
  EXPECT_EQ(keys_of(json_at(h.cc() / "settings.json").at("enabledPlugins").as_object()),
            (std::vector<std::string>{"p@m", "q@m"}));

  ASSERT_TRUE(h.clear());
  EXPECT_FALSE(fs::exists(h.plugins() / "marketplaces" / "m"));
  EXPECT_FALSE(fs::exists(h.plugins() / "cache" / "m"));
}

// The user's own marketplace "m" (the manifest's id): cloned outside the home
// and linked in, with its plugin installed in the cache and enabled.
void seed_users_marketplace(const ct::ClaudeHome& h, const fs::path& outside) {
  // The link makes mistakes visible: a write or removal through `marketplaces/m` would change the
  // folder outside the home, which the test compares before and after. The cached plugin sits in a
  // version folder, `1.0.0`, so it cannot be confused with the bridge's `current`.
  fs::create_directories(outside / "plugins" / "x" / ".claude-plugin");
  spit(outside / ".claude-plugin" / "marketplace.json", R"({"name":"m","owner":{"name":"me"},"plugins":[]})");
  spit(outside / "plugins" / "x" / ".claude-plugin" / "plugin.json", R"({"name":"x"})");
  fs::create_directories(h.plugins() / "marketplaces");
  fs::create_symlink(outside, h.plugins() / "marketplaces" / "m");
  fs::create_directories(h.plugins() / "cache" / "m" / "x" / "1.0.0");
  spit(h.plugins() / "cache" / "m" / "x" / "1.0.0" / "README.md", "mine");
  spit(h.plugins() / "known_marketplaces.json",
       R"({"m": {"source": {"source": "git", "url": "https://example.com/m.git"}, "installLocation": ")" +
           (h.plugins() / "marketplaces" / "m").string() + R"("}})");
  spit(h.plugins() / "installed_plugins.json", R"({"version": 2, "plugins": {"x@m": [{"scope": "user"}]}})");
  spit(h.cc() / "settings.json", R"({"enabledPlugins": {"x@m": true}})");
}

TEST(ClaudeCodeWriter, AUsersMarketplaceOfTheManifestsIdIsNeverAdopted) {
  ct::ClaudeHome h;
  const fs::path outside = h.root() / "outside";
  seed_users_marketplace(h, outside);
  // The texts are kept as first written. They serve to compare the user's entry after each sync,
  // and the whole documents after clear.
  std::map<fs::path, std::string> before;
  for (const fs::path& p :
       {h.plugins() / "known_marketplaces.json", h.plugins() / "installed_plugins.json", h.cc() / "settings.json"})
    before[p] = slurp(p);
  const auto outside_before = vb::fsutil_test::tree_of(outside);
  const auto cache_before = vb::fsutil_test::tree_of(h.plugins() / "cache");

  // Marketplace "m" clashes; "org" is the bridge's.
  const auto manifest = ct::manifest_of(ct::manifest_json(
      {"p"}, R"([{"id":"m","name":"M","plugin_ids":["p"]},{"id":"org","name":"Org","plugin_ids":["p"]}])"));
  // The second round starts with the sidecar and the entries that the first one left. The clash
  // has to be found again and `m` must still count as the user's.
  for (int round = 0; round < 2; ++round) {
    auto applied = h.apply(manifest);
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_EQ(applied->warnings.size(), 1u);
    EXPECT_EQ(applied->warnings[0].message,
              "Claude Code already has a marketplace `m` of the user's own; it was left as it is and the "
              "organisation's marketplace of that id was skipped");
    EXPECT_EQ(vb::fsutil_test::tree_of(outside), outside_before);
    // The printed form covers the whole folder, so a file added by the bridge fails here just as a
    // changed one does.
    EXPECT_EQ(::testing::PrintToString(vb::fsutil_test::tree_of(h.plugins() / "cache" / "m")),
              R"({ ("x/1.0.0/README.md", "mine") })");
    EXPECT_EQ(json_at(h.plugins() / "known_marketplaces.json").at("m"),
              boost::json::parse(before[h.plugins() / "known_marketplaces.json"]).at("m"));
    const auto installed = json_at(h.plugins() / "installed_plugins.json").at("plugins").as_object();
    EXPECT_EQ(keys_of(installed), (std::vector<std::string>{"x@m", "p@org"}));
    const auto enabled = json_at(h.cc() / "settings.json").at("enabledPlugins").as_object();
    EXPECT_EQ(keys_of(enabled), (std::vector<std::string>{"x@m", "p@org"}));
    // The user had no such table entry, and the sync must not add one: it would point the user's
    // id at the organisation's copy.
    EXPECT_FALSE(json_at(h.cc() / "settings.json").at("extraKnownMarketplaces").as_object().contains("m"));
    const auto sidecar = json_at(h.plugins() / ".veltranquist-marketplaces.json");
    EXPECT_EQ(boost::json::serialize(sidecar.at("marketplaces")), R"(["org"])");
    // A skipped marketplace is recorded apart from the bridge's own ones. Listing it under
    // `marketplaces` would let clear remove what belongs to the user.
    EXPECT_EQ(boost::json::serialize(sidecar.at("skipped")), R"(["m"])");
  }

  ASSERT_TRUE(h.clear());
  EXPECT_EQ(vb::fsutil_test::tree_of(outside), outside_before);
  EXPECT_EQ(vb::fsutil_test::tree_of(h.plugins() / "cache"), cache_before);
  // The link itself survives and not just its target, while the bridge's `org` is gone.
  EXPECT_TRUE(fs::is_symlink(h.plugins() / "marketplaces" / "m"));
  EXPECT_FALSE(fs::exists(h.plugins() / "marketplaces" / "org"));
  // The files may have been laid out anew by the sync, so both sides are parsed and serialised the
  // same way. Values and key order still have to match.
  for (const auto& [path, text] : before)
    EXPECT_EQ(boost::json::serialize(json_at(path)), boost::json::serialize(boost::json::parse(text))) << path;
}

TEST(ClaudeCodeWriter, ForeignReferencesTheUserAlreadyHasStayTheUsers) {
  ct::ClaudeHome h;
  // The staged plugin depends on two plugins of another marketplace, `ext`. The user has already
  // decided about `dep` by switching it off, and has no entry for `new`.
  spit(
      h.staged() / "p" / ".claude-plugin" / "plugin.json",
      R"({"name":"p","version":"1.0.0","dependencies":[{"name":"dep","marketplace":"ext"},{"name":"new","marketplace":"ext"}]})");
  const std::string users =
      R"({"enabledPlugins":{"dep@ext":false},"extraKnownMarketplaces":{"ext":{"source":{"source":"github","repo":"me/ext"}}}})";
  spit(h.cc() / "settings.json", users);
  // The manifest offers `ext` from `org/ext`, while the user's settings have that name with the
  // source `me/ext`. The user's source wins, and one warning tells of it.
  const auto manifest = ct::manifest_of(ct::manifest_json(
      {"p"}, R"([{"id":"m","name":"M","plugin_ids":["p"],)"
             R"("external_marketplaces":[{"name":"ext","source":{"source":"github","repo":"org/ext"}}]}])"));
  auto applied = h.apply(manifest);
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_EQ(applied->warnings.size(), 1u);
  EXPECT_EQ(applied->warnings[0].message,
            "Claude Code settings already know a marketplace `ext` of the user's own with another source; it was left "
            "as it is");
  const auto settings = json_at(h.cc() / "settings.json");
  EXPECT_EQ(settings.at("enabledPlugins").at("dep@ext"), false);  // the user switched it off
  EXPECT_EQ(settings.at("enabledPlugins").at("new@ext"), true);
  EXPECT_EQ(boost::json::serialize(settings.at("extraKnownMarketplaces").at("ext")),
            R"({"source":{"source":"github","repo":"me/ext"}})");
  const auto sidecar = json_at(h.plugins() / ".veltranquist-marketplaces.json");
  // Only the key the bridge added is recorded. `dep@ext` was there before, so it must not be
  // listed, or clear would delete the user's choice. For the same reason `external_marketplaces`
  // is absent: the bridge did not add `ext`.
  EXPECT_EQ(boost::json::serialize(sidecar.at("dependency_keys")), R"(["new@ext"])");
  EXPECT_FALSE(sidecar.contains("external_marketplaces"));

  // The next run finds its own key in the settings and still knows it as its own.
  ASSERT_TRUE(h.apply(manifest));
  EXPECT_EQ(boost::json::serialize(json_at(h.plugins() / ".veltranquist-marketplaces.json").at("dependency_keys")),
            R"(["new@ext"])");

  ASSERT_TRUE(h.clear());
  // After clear the settings equal the user's first document: `new@ext` is gone, and `dep@ext` is
  // still there and still false.
  EXPECT_EQ(boost::json::serialize(json_at(h.cc() / "settings.json")),
            boost::json::serialize(boost::json::parse(users)));
}

TEST(ClaudeCodeWriter, PruningAndRemovalNeverFollowALink) {
  ct::ClaudeHome h;
  ASSERT_TRUE(h.apply(ct::sample_manifest()));
  // The bridge's own folders replaced by links to folders outside the home.
  const fs::path outside = h.root() / "outside";
  // Each target holds a folder `stale` that the manifest does not know. Pruning that followed the
  // link would take it for a dropped plugin and delete it.
  for (const char* name : {"cache-target", "market-target"}) {
    fs::create_directories(outside / name / "stale" / "skills");
    spit(outside / name / "stale" / "skills" / "keep.md", "keep");
  }
  fs::remove_all(h.plugins() / "cache" / "m");
  fs::create_symlink(outside / "cache-target", h.plugins() / "cache" / "m");
  fs::remove_all(h.plugins() / "marketplaces" / "m" / "plugins");
  fs::create_symlink(outside / "market-target", h.plugins() / "marketplaces" / "m" / "plugins");
  const auto outside_before = vb::fsutil_test::tree_of(outside);

  ASSERT_TRUE(h.apply(ct::sample_manifest()));
  // The links are replaced by real folders holding the bridge's copy, and the folders they pointed
  // to keep their content.
  EXPECT_EQ(vb::fsutil_test::tree_of(outside), outside_before);
  EXPECT_FALSE(fs::is_symlink(h.plugins() / "cache" / "m"));
  EXPECT_FALSE(fs::is_symlink(h.plugins() / "marketplaces" / "m" / "plugins"));
  EXPECT_TRUE(fs::exists(h.plugins() / "cache" / "m" / "p" / "current" / ".mcp.json"));

  // A linked "cache" folder is refused outright: removal would go through it.
  fs::rename(h.plugins() / "cache", h.root() / "real-cache");
  fs::create_symlink(h.root() / "real-cache", h.plugins() / "cache");
  const auto linked_before = vb::fsutil_test::tree_of(h.root() / "real-cache");
  // The manifest swaps `m` for `n`, so the run has to both write below `cache` and withdraw from
  // it. With `cache` itself a link, either would reach into the real folder, so the run stops with
  // an error.
  auto refused = h.apply(ct::manifest_of(ct::manifest_json({"p"}, R"([{"id":"n","name":"N","plugin_ids":["p"]}])")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("symbolic link"), std::string::npos) << refused.error().message();
  auto cleared = h.clear();
  // Clear is refused for the same reason; the comparisons after it cover both calls.
  ASSERT_FALSE(cleared);
  EXPECT_EQ(vb::fsutil_test::tree_of(h.root() / "real-cache"), linked_before);
  EXPECT_EQ(vb::fsutil_test::tree_of(outside), outside_before);
}

TEST(ClaudeCodeWriter, RefusesWhatItCannotUnderstand) {
  ct::ClaudeHome h;
  seed_user_files(h);
  ASSERT_TRUE(h.apply(ct::sample_manifest()));
  // The text is valid JSON but lacks the `marketplaces` list. Reading it as "no sidecar" would
  // make the bridge's earlier entries look like the user's, so the run stops and the settings stay
  // untouched.
  spit(h.plugins() / ".veltranquist-marketplaces.json", "{\"dependency_keys\": []}");
  const std::string settings = slurp(h.cc() / "settings.json");
  auto refused = h.apply(ct::sample_manifest());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("; refusing to treat a corrupt sidecar as absent"), std::string::npos);
  EXPECT_EQ(slurp(h.cc() / "settings.json"), settings);

  // The broken sidecar is removed first, so that the next refusal can only come from the settings.
  // There `enabledPlugins` is a list instead of an object, and the file must be left as it is
  // rather than replaced.
  fs::remove(h.plugins() / ".veltranquist-marketplaces.json");
  spit(h.cc() / "settings.json", R"({"enabledPlugins": ["p@m"]})");
  auto shape = h.apply(ct::sample_manifest());
  ASSERT_FALSE(shape);
  EXPECT_TRUE(shape.error().is<vb::host_sync::ForeignShape>());
  EXPECT_EQ(slurp(h.cc() / "settings.json"), R"({"enabledPlugins": ["p@m"]})");

  // Marketplace ids become folder names: one that climbs out is refused.
  spit(h.cc() / "settings.json", "{}");
  // Joined to the marketplaces folder, `../x` would land one level up, beside it. The id is
  // refused as an unsafe path.
  auto unsafe = h.apply(ct::manifest_of(ct::manifest_json({"p"}, R"([{"id":"../x","name":"X","plugin_ids":["p"]}])")));
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().is<ApplyError::UnsafePath>());
}

TEST(ClaudeCodeWriter, WarnsAboutWhatTheManifestCannotDeliver) {
  ct::ClaudeHome h;
  auto applied =
      h.apply(ct::manifest_of(ct::manifest_json({"p"}, R"([{"id":"m","name":"M","plugin_ids":["p","ghost"]}])")));
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->warnings.size(), 1u);
  // An unknown plugin in a marketplace's list is passed over with a warning and does not fail the
  // run.
  EXPECT_EQ(applied->warnings[0].message,
            "marketplace m lists plugin ghost which the manifest does not carry; skipped");
  // Now the manifest carries a plugin that no marketplace lists, so it cannot be installed under
  // any `plugin@marketplace` key. The run warns, and the marketplace of the earlier run is
  // withdrawn.
  auto none = h.apply(ct::manifest_of(ct::manifest_json({"p"}, "[]")));
  ASSERT_TRUE(none);
  ASSERT_EQ(none->warnings.size(), 1u);
  EXPECT_EQ(none->warnings[0].kind, vb::host_sync::HostWarningKind::Manifest);
  EXPECT_FALSE(fs::exists(h.plugins() / "marketplaces" / "m"));
}

TEST(ClaudeCodeWriter, EnrolmentRefusesAForcedLogin) {
  ct::ClaudeHome h;
  fs::create_directories(h.policy_dir());
  const fs::path managed = h.policy_dir() / "managed-settings.json";
  // Whatever the value, either key refuses the merge; both are named, in a fixed order.
  const std::vector<std::pair<std::string, std::string>> forced{
      {R"({"forceLoginOrgUUID": null, "env": {"OTHER": "1"}})", "forceLoginOrgUUID"},
      {R"({"forceLoginMethod": "claudeai"})", "forceLoginMethod"},
      {R"({"forceLoginOrgUUID": "o-1", "forceLoginMethod": "console"})", "forceLoginMethod; forceLoginOrgUUID"},
  };
  // The first text sets its key to null and is refused all the same: the presence of the key
  // counts, not its value. A refusal leaves the file byte for byte as it was.
  for (const auto& [text, keys] : forced) {
    SCOPED_TRACE(text);
    spit(managed, text);
    auto refused = vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48217");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "forced login method conflicts with the managed settings: " + keys);
    EXPECT_EQ(slurp(managed), text);
  }

  // The old address stands for an earlier enrolment. It is overwritten in place, so the key keeps
  // its position behind `OTHER`, and the new keys follow after it.
  spit(managed, R"({"env": {"OTHER": "1", "ANTHROPIC_BASE_URL": "http://old"}})");
  auto merged = vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48217");
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->lines.back(),
            "wrote: " + managed.string() + " (ANTHROPIC_BASE_URL, apiKeyHelper, model discovery)");
  auto doc = json_at(managed);
  EXPECT_EQ(keys_of(doc.at("env").as_object()),
            (std::vector<std::string>{"OTHER", "ANTHROPIC_BASE_URL", "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY",
                                      "CLAUDE_CODE_ATTRIBUTION_HEADER"}));
  EXPECT_EQ(doc.at("env").at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:48217");
  EXPECT_TRUE(doc.contains("apiKeyHelper"));
  EXPECT_EQ(slurp(managed).back(), '\n');

  // An `env` that is not an object cannot be merged into. Replacing it would lose an
  // administrator's setting, so the error names the file and the key.
  spit(managed, R"({"env": "x"})");
  auto env = vb::integration::claude_code_cli::enrol::merge_gateway_keys("http://127.0.0.1:48217");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(), managed.string() + ": \"env\" is present but is not an object");
}

TEST(ClaudeCodeManagedMcpPolicy, RemovesOnlyTheBridgesPolicy) {
  ct::ClaudeHome h;
  fs::create_directories(h.policy_dir());
  const fs::path policy = h.policy_dir() / "managed-mcp.json";
  const fs::path settings = h.policy_dir() / "managed-settings.json";
  namespace mp = vb::integration::claude_code_cli::mcp_policy;

  // The one server in this policy points at the local proxy's `/mcp/` route, which marks the
  // policy as the bridge's. The matching allow-list entry in the settings has to go with it, while
  // `model` stays.
  spit(policy, R"({"mcpServers": {"a": {"type": "http", "url": "http://127.0.0.1:48217/mcp/a"}}})");
  spit(settings, R"({"allowedMcpServers": [{"serverUrl": "http://127.0.0.1:48217/mcp/a"}], "model": "x"})");
  ASSERT_TRUE(mp::remove_managed_mcp_policy());
  EXPECT_FALSE(fs::exists(policy));
  EXPECT_EQ(slurp(settings), "{\n  \"model\": \"x\"\n}\n");

  // A settings file saved with a byte order mark is read as Claude Code reads it.
  spit(policy, R"({"mcpServers": {"a": {"type": "http", "url": "http://127.0.0.1:48217/mcp/a"}}})");
  // The text starts with the three bytes of a UTF-8 byte order mark, which a strict JSON parser
  // rejects. The file is written back without them, with the same result as above.
  spit(settings,
       "\xEF\xBB\xBF{\"allowedMcpServers\": [{\"serverUrl\": \"http://127.0.0.1:48217/mcp/a\"}], \"model\": \"x\"}");
  auto marked = mp::remove_managed_mcp_policy();
  ASSERT_TRUE(marked) << marked.error().message();
  EXPECT_FALSE(fs::exists(policy));
  EXPECT_EQ(slurp(settings), "{\n  \"model\": \"x\"\n}\n");

  for (const char* foreign :
       {R"({"mcpServers": {"a": {"url": "http://127.0.0.1:48217/mcp/a"}, "b": {"url": "https://b.example"}}})",
        R"({"mcpServers": {}})"}) {
    // The first policy mixes a local server with a foreign one, and the second has no servers that
    // could show whose it is. Both are kept unchanged, and the call still succeeds: there was
    // nothing of the bridge's to remove.
    spit(policy, foreign);
    ASSERT_TRUE(mp::remove_managed_mcp_policy());
    EXPECT_EQ(slurp(policy), foreign);
  }
}

TEST(ClaudeCodeManagedMcpPolicy, AFolderThatRefusesTheUserTakesOnePrompt) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not refuse root";
  ct::ClaudeHome h;
  fs::create_directories(h.policy_dir());
  const fs::path policy = h.policy_dir() / "managed-mcp.json";
  spit(policy, R"({"mcpServers": {"a": {"url": "http://127.0.0.1:1/mcp/a"}}})");
  // Deleting a file needs write permission on its folder, not on the file. With 0555 the direct
  // removal fails and the privileged way has to be taken.
  fs::permissions(h.policy_dir(), fs::perms(0555));
  std::vector<std::string> scripts;
  // The fake stands in for the system prompt. It records the script and then does by hand what the
  // script would do, since the caller may look for the file afterwards. Making the folder writable
  // again also lets the temporary home be removed.
  vb::install::elevation::ScopedPrivilegedRunner fake([&](std::string_view script, std::string_view prompt) {
    scripts.emplace_back(script);
    EXPECT_EQ(prompt, "Bridge needs administrator privileges to remove the Claude Code enterprise MCP policy.");
    fs::permissions(h.policy_dir(), fs::perms(0755));
    fs::remove(policy);
    return std::expected<void, vb::install::elevation::ElevationError>{};
  });
  ASSERT_TRUE(vb::integration::claude_code_cli::mcp_policy::remove_managed_mcp_policy());
  // One recorded script means the user was asked once. The path is quoted for the shell, and `set
  // -e` makes the script stop at the first command that fails.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], "set -e\n/bin/rm -f " + vb::install::elevation::shell_quote(policy.string()) + "\n");
}

TEST(ClaudeCodePluginCopy, FollowsOnlyLinksThatStayInsideThePlugin) {
  vb::fsutil_test::TempDir dir;
  const fs::path src = dir / "src";
  fs::create_directories(src / "real" / "deep");
  spit(src / "real" / "deep" / "f.txt", "x");
  // Five links cover the cases: a folder and a file inside the plugin, which are followed; the
  // file system root; `real/up`, which leads back to the plugin's own top folder and would repeat
  // without end if followed; and a target that does not exist.
  fs::create_directory_symlink("real", src / "alias");
  fs::create_directory_symlink("/", src / "root");
  fs::create_directory_symlink("..", src / "real" / "up");
  fs::create_symlink("missing", src / "dangling");
  fs::create_symlink("real/deep/f.txt", src / "file-link");
  ASSERT_TRUE(vb::integration::claude_code_cli::mirror::mirror_dir(src, dir / "dst"));
  // A followed link becomes a real folder or file in the copy. The copy thus stands on its own and
  // does not depend on the staged folder.
  EXPECT_TRUE(fs::is_regular_file(dir / "dst" / "alias" / "deep" / "f.txt"));
  EXPECT_FALSE(fs::is_symlink(dir / "dst" / "alias"));
  EXPECT_EQ(slurp(dir / "dst" / "file-link"), "x");
  EXPECT_FALSE(fs::exists(dir / "dst" / "root"));
  EXPECT_FALSE(fs::exists(dir / "dst" / "real" / "up"));
  EXPECT_FALSE(fs::exists(dir / "dst" / "dangling"));
}

// What changed in the staged plugin, or in a copy behind the bridge's back,
// is put right by replacing the copy whole; nothing of the build is left
// beside it, and an unchanged copy keeps every file as it was.
TEST(ClaudeCodePluginCopy, AChangedCopyIsReplacedWholeAndAnUnchangedOneKept) {
  ct::ClaudeHome h;
  const fs::path market = h.plugins() / "marketplaces" / "m" / "plugins";
  const fs::path cache = h.plugins() / "cache" / "m" / "p";
  const fs::path copies[] = {market / "p", cache / "current"};
  ASSERT_TRUE(h.apply(ct::sample_manifest()));
  // The marketplace copy and the cache copy get the same content, so one snapshot serves as the
  // reference for both.
  const auto first = vb::fsutil_test::tree_of(copies[0]);
  EXPECT_EQ(vb::fsutil_test::tree_of(copies[1]), first);

  // The cases run in sequence on one home, and a change to the staged plugin stays for the later
  // ones. The first case leaves `codex-only` as an empty folder, which must not bring its skill
  // back into a copy.
  const struct {
    const char* what;
    std::function<void()> change;
    std::function<void(const std::map<std::string, std::string>&)> check;
  } cases[] = {
      {"a staged file edited, one added, one removed",
       [&] {
         spit(h.staged() / "p" / "skills" / "keep-me" / "SKILL.md", "---\nname: kept\n---\n");
         spit(h.staged() / "p" / "README.md", "new\n");
         fs::remove_all(h.staged() / "p" / "skills" / "codex-only");
         fs::create_directories(h.staged() / "p" / "skills" / "codex-only");
       },
       [](const auto& tree) {
         EXPECT_EQ(tree.at("skills/keep-me/SKILL.md"), "---\nname: kept\n---\n");
         EXPECT_EQ(tree.at("README.md"), "new\n");
       }},
      {"a copy's file deleted and another added behind the bridge's back",
       [&] {
         for (const auto& copy : copies) {
           fs::remove(copy / "hooks" / "hooks.json");
           spit(copy / "stray.txt", "x");
         }
       },
       [](const auto& tree) { EXPECT_FALSE(tree.contains("stray.txt")); }},
      {"a copy's file made world-readable",
       [&] { fs::permissions(copies[0] / ".mcp.json", fs::perms::others_read, fs::perm_options::add); },
       [](const auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // One normal sync has to repair whatever the case did. In the last case the content is
    // unchanged and just the mode differs, so comparing file contents alone would not notice it.
    ASSERT_TRUE(h.apply(ct::sample_manifest()));
    const auto tree = vb::fsutil_test::tree_of(copies[0]);
    c.check(tree);
    EXPECT_EQ(vb::fsutil_test::tree_of(copies[1]), tree);
    // The adapted files come out the same as in the first run, bearer included, even where the
    // staged plugin changed or a copy had lost its hooks file.
    EXPECT_EQ(tree.at(".mcp.json"), first.at(".mcp.json"));
    EXPECT_EQ(tree.at("hooks/hooks.json"), first.at("hooks/hooks.json"));
    EXPECT_FALSE(tree.contains("skills/codex-only/SKILL.md"));
    for (const auto& copy : copies) {
      EXPECT_EQ(mode_of(copy / ".mcp.json"), 0600u);
      EXPECT_EQ(mode_of(copy / "hooks" / "hooks.json"), 0600u);
    }
    // A replacement is built beside the copy under a name that starts with a dot. None may be left
    // over, in either folder, once the run has ended.
    for (const fs::path& folder : {market, cache})
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();

    // The stamps are taken after the repair, and a further sync without changes must leave them
    // equal. A copy rebuilt on each run would pass the content checks but fail here.
    const auto stamps = vb::host_writer_test::tree_stamps(h.plugins());
    ASSERT_TRUE(h.apply(ct::sample_manifest()));
    EXPECT_EQ(vb::host_writer_test::tree_stamps(h.plugins()), stamps);
  }
}

TEST(ClaudeCodePluginCopy, ServersPerPlugin) {
  auto m = ct::manifest_of(ct::manifest_json({"p", "q"}, "[]"));
  // The second server is a copy of the first with another id and name. The two differ on purpose:
  // the id `free` would not give the key `free-tools`, so the expected value shows which of them
  // is used for what.
  m.managed_mcp_servers.push_back(m.managed_mcp_servers[0]);
  m.managed_mcp_servers[1].id = veltranquist_identifiers::McpServerId::try_new("free").value();
  // Chosen by id, named by the proxy's key for the server's name: the route
  // the proxy serves it on.
  m.managed_mcp_servers[1].name = decltype(m.managed_mcp_servers[1].name)::try_new("Free Tools").value();
  namespace mr = vb::integration::claude_code_cli::mirror;
  // Plugin `q` declares the server `github`. Nobody declares `free`, and `p` has no entry at all.
  const std::map<std::string, std::vector<std::string>> declared{{"q", {"github"}}};
  const auto servers_for_plugin = [](const auto&... args) {
    std::vector<std::string> keys;
    for (const auto* server : mr::plugin_servers(args...))
      keys.push_back(vb::mcp_registry::normalize_key(server->name.as_str()));
    return keys;
  };
  // A plugin that declares servers gets just those. With the last argument true, `p` receives the
  // servers no plugin has declared: `github` belongs to `q`, which leaves `free`. With false, `p`
  // gets none.
  EXPECT_EQ(servers_for_plugin(m.managed_mcp_servers, "q", declared, false), (std::vector<std::string>{"github"}));
  EXPECT_EQ(servers_for_plugin(m.managed_mcp_servers, "p", declared, true),
            (std::vector<std::string>{vb::mcp_registry::normalize_key("Free Tools")}));
  EXPECT_EQ(vb::mcp_registry::normalize_key("Free Tools"), "free-tools");
  EXPECT_TRUE(servers_for_plugin(m.managed_mcp_servers, "p", declared, false).empty());
}

}  // namespace
