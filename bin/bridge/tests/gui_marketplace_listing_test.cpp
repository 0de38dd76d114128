// The marketplace listing against plugin folders in a temporary directory: the
// plugins with their manifests and readmes, the components merged across
// plugins, the managed servers, the last sync's marks and placeholders, the
// registered sources, the artifact library, the byte order of names and the
// few failures that fail the whole listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <veltranquist_bridge/gui/server_marketplace.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_json/codec.hpp>

#include "home_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace sm = vb::gui::server_marketplace;
namespace fs = std::filesystem;
using sm::ListingSection;
using sm::MarketplaceItem;
using vb::fsutil_test::spit_into;
using vb::fsutil_test::TempDir;
using vb::testing::IsOk;

// Keeps the order of the items, so comparing the result with an expected vector checks both which
// items are listed and where each one stands.
std::vector<std::string> ids_of(const std::vector<MarketplaceItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

// Returns a reference into the caller's vector, which must outlive it. The first match is
// returned, and a missing id throws, which ends the test instead of reading an item that is not
// there.
const MarketplaceItem& by_id(const std::vector<MarketplaceItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (item.id == id) return item;
  }
  throw std::runtime_error("no item " + id);
}

// A source that hands out fixed items and counts how often it was asked.
class FixedSource final : public sm::source::MarketplaceSource {
 public:
  // The section given here is what kind() reports, and so decides which list of the listing the
  // items join; the same items come back on each call.
  FixedSource(ListingSection section, std::vector<MarketplaceItem> items)
      : section_(section), items_(std::move(items)) {}
  ListingSection kind() const override { return section_; }
  std::vector<MarketplaceItem> items(const sm::SourceContext& context) const override {
    // Recorded from inside a const method, hence the mutable members below. The tests declare
    // their sources const and still read these values after the build.
    ++calls;
    seen_plugins_dir = context.plugins_dir;
    // The number of entries is enough to show that the caller's auth list arrived; their contents
    // are not kept.
    seen_auth = context.mcp_auth.size();
    return items_;
  }
  mutable int calls = 0;
  mutable std::optional<fs::path> seen_plugins_dir;
  mutable std::size_t seen_auth = 0;

 private:
  ListingSection section_;
  std::vector<MarketplaceItem> items_;
};

// The path is left empty. Giving items from different sources the same id but different names lets
// a test see which source won.
MarketplaceItem named(std::string id, std::string name) {
  return MarketplaceItem::builder(std::move(id), "").name(std::move(name)).build();
}

// Inputs of one listing. A test changes the members it cares about and then calls build(). The
// temporary directory is declared first because the initialisers of the next two members read its
// path. Neither folder is created here: a test that wants one has to write something into it.
struct Listing {
  TempDir dir;
  std::optional<fs::path> plugins = dir.path() / "org-plugins";
  std::optional<fs::path> metadata = dir.path() / "metadata";
  // Three states matter: an empty optional as here (no library and no error), a folder that holds
  // library.json, or an unexpected value when the session could not be resolved.
  sm::ArtifactsDir artifacts = std::optional<fs::path>{};
  std::vector<const sm::source::MarketplaceSourceRegistration*> registrations;
  vb::mcp_registry::McpRegistry registry;
  std::vector<sm::McpServerAuth> auth;

  // Gives the path without creating anything. It dereferences the plugins folder, so it must not
  // be called after a test has reset that member.
  fs::path plugin(const std::string& name) const { return *plugins / name; }

  // Returns void because ASSERT_THAT needs a plain return on failure. A failed write is therefore
  // recorded as a test failure, but the calling test goes on. The metadata folder must be set.
  void last_sync(vb::last_sync::LastSyncState state) const {
    ASSERT_THAT(vb::last_sync::write_last_sync(*metadata / "last-sync.json", state), IsOk());
  }

  // Reads the members at the time of the call, so everything has to be set up before it. The port
  // given here reappears in the proxy URLs of the managed servers.
  vb::fsutil::IoResult<sm::MarketplaceListing> build() const {
    const sm::ListingRoots roots{
        .plugins_dir = plugins, .metadata_dir = metadata, .artifacts_dir = artifacts, .registrations = registrations};
    return sm::build_listing_in(roots, vb::proxy::LoopbackEndpoint{.port = 48217, .secret_copy = std::nullopt},
                                registry, auth);
  }
};

// Three plugins show the fallbacks: alpha has each file in two variants, beta has the second
// choice of both, and gamma is an empty folder that is still listed under its folder name. A dot
// folder and a plain file beside them are left out.
TEST(GuiMarketplaceListing, PluginsFromManifestReadmeAndFolderName) {
  Listing l;
  spit_into(
      l.plugin("alpha") / ".claude-plugin" / "plugin.json",
      R"({"name":"Alpha","description":"First","version":"1.0.0","author":{"email":"a@example.test"},"homepage":"h"})");
  // When both manifest folders exist, the one with the leading dot wins, and this name must not
  // show up anywhere.
  spit_into(l.plugin("alpha") / "claude-plugin" / "plugin.json", R"({"name":"not this one"})");
  spit_into(l.plugin("alpha") / "README.md", "# Alpha");
  spit_into(l.plugin("alpha") / "readme.md", "not this one either");
  // Without a dotted folder the undotted one is read, so the display name becomes "Beta" while the
  // id stays "beta".
  spit_into(l.plugin("beta") / "claude-plugin" / "plugin.json", R"({"name":"Beta"})");
  // A README.txt is taken when there is no markdown readme, and its text is passed on unchanged.
  spit_into(l.plugin("beta") / "README.txt", "plain text");
  fs::create_directories(l.plugin("gamma"));
  fs::create_directories(l.plugin(".hidden"));
  spit_into(l.plugin("stray-file"), "not a plugin");

  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  EXPECT_EQ(listing->plugins_dir, l.plugins->string());
  ASSERT_EQ(ids_of(listing->plugins), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // The manifest's description fills "summary" and also stays under its own name in "extra". The
  // author object has an email but no name, so the email stands for the author in both places.
  EXPECT_EQ(
      veltranquist_json::to_string(listing->plugins[0]),
      R"({"id":"alpha","name":"Alpha","source":"tenant","path":")" + l.plugin("alpha").string() +
          R"(","summary":"First","readme":"# Alpha","version":"1.0.0","author":"a@example.test","homepage":"h",)"
          R"("extra":{"name":"Alpha","description":"First","version":"1.0.0","author":"a@example.test","homepage":"h"}})");
  EXPECT_EQ(listing->plugins[1].name, "Beta");
  EXPECT_EQ(listing->plugins[1].readme, "plain text");
  // With no manifest, "extra" is null rather than an empty object, and version, author and
  // homepage are left out altogether.
  EXPECT_EQ(veltranquist_json::to_string(listing->plugins[2]),
            R"({"id":"gamma","name":"gamma","source":"tenant","path":")" + l.plugin("gamma").string() +
                R"(","summary":null,"readme":null,"extra":null})");
  EXPECT_FALSE(listing->last_sync_error);
}

// A defect inside one plugin stays with that plugin: the build succeeds and the item carries the
// error text. Each case writes a single file into a plugin named "p".
TEST(GuiMarketplaceListing, BrokenPluginsBecomeErrorItems) {
  struct Case {
    std::string file;  // written into the plugin folder
    std::string text;
    std::string named;  // the file the error names, when it names one
    std::string error;  // what the error says; empty: no error at all
  };
  // Padding for the size limit. "{}" plus substr(2) makes 2 + 32766 = 32768 bytes, which is
  // accepted; substr(1) gives 2 + 32767 = 32769, one too many. Trailing blanks keep the JSON
  // valid, so size is the one thing that can fail.
  const std::string limit(32768, ' ');
  // The last case writes a file into a skill folder without adding SKILL.md, so the error names a
  // file that does not exist. The two cases with a wrong type leave the name column empty and
  // check just the message.
  const Case cases[] = {
      {".claude-plugin/plugin.json", "{}" + limit.substr(2), "", ""},
      {".claude-plugin/plugin.json", "{}" + limit.substr(1), ".claude-plugin/plugin.json", " exceeds 32768 bytes"},
      {"claude-plugin/plugin.json", "{}" + limit.substr(1), "claude-plugin/plugin.json", " exceeds 32768 bytes"},
      {"README.md", limit + "!", "README.md", " exceeds 32768 bytes"},
      {".claude-plugin/plugin.json", R"({"author":7})", "", "data did not match any variant of untagged enum Author"},
      {".claude-plugin/plugin.json", R"({"name":1})", "", "invalid type"},
      {"skills/s/notes.txt", "a skill folder without SKILL.md", "skills/s/SKILL.md", ": "},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so that a file from an earlier case cannot cause the error of
    // a later one.
    Listing l;
    spit_into(l.plugin("p") / c.file, c.text);
    auto listing = l.build();
    ASSERT_THAT(listing, IsOk()) << c.file;
    ASSERT_EQ(listing->plugins.size(), 1u);
    const auto& item = listing->plugins[0];
    if (c.error.empty()) {
      EXPECT_FALSE(item.error) << *item.error;
      continue;
    }
    ASSERT_TRUE(item.error) << c.file;
    // Joins the full path and the message, for example the plugin's README.md path followed by "
    // exceeds 32768 bytes". With no file named, the message alone is looked for, anywhere in the
    // error.
    const std::string want = (c.named.empty() ? "" : (l.plugin("p") / c.named).string()) + c.error;
    EXPECT_NE(item.error->find(want), std::string::npos) << *item.error << " / " << want;
    // A broken plugin falls back to its folder name, with null summary, readme and extra. The
    // error is passed through to_string so that its quotes are escaped just as in the item itself.
    EXPECT_EQ(veltranquist_json::to_string(item), R"({"id":"p","name":"p","source":"tenant","path":")" +
                                                      l.plugin("p").string() +
                                                      R"(","summary":null,"readme":null,"extra":null,"error":)" +
                                                      veltranquist_json::to_string(*item.error) + "}");
  }
}

// Components with the same id in several plugins become one item that lists its plugins. zulu is
// written before alpha on purpose: the order in the results must come from the folder names, not
// from the order of creation.
TEST(GuiMarketplaceListing, ComponentsMergeAcrossPluginsInFolderOrder) {
  Listing l;
  spit_into(l.plugin("zulu") / "skills" / "review" / "SKILL.md", "---\nname: Review\n---\n");
  spit_into(l.plugin("alpha") / "skills" / "review" / "SKILL.md", "---\nname: Review\n---\n");
  spit_into(l.plugin("alpha") / "skills" / "solo" / "SKILL.md", "solo");
  spit_into(l.plugin("zulu") / "agents" / "helper.md", "---\nname: Helper\n---\n");
  spit_into(l.plugin("zulu") / "rules" / "style.md", "rule");
  spit_into(l.plugin("alpha") / "rules" / "style.md", "rule");
  // Both plugins get the identical hook document, so that its entry has to merge into a single
  // item instead of being listed once for each plugin.
  const std::string tracking =
      R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"http","url":"u","headers":{},"allowedEnvVars":[],"timeout":1}]}]}})";
  spit_into(l.plugin("zulu") / "hooks" / "hooks.json", tracking);
  spit_into(l.plugin("alpha") / "hooks" / "hooks.json", tracking);

  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  // The ids are the folder names, "review" and not the "Review" of the front matter. Agents and
  // rules likewise take the file name without its extension.
  EXPECT_EQ(ids_of(listing->skills), (std::vector<std::string>{"review", "solo"}));
  EXPECT_EQ(by_id(listing->skills, "review").plugins, (std::vector<std::string>{"alpha", "zulu"}));
  // A merged item has room for one path, and it is that of the first plugin in folder order:
  // alpha, although zulu's copy was written first.
  EXPECT_EQ(by_id(listing->skills, "review").path, (l.plugin("alpha") / "skills" / "review").string());
  EXPECT_EQ(by_id(listing->skills, "solo").plugins, (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(ids_of(listing->agents), (std::vector<std::string>{"helper"}));
  EXPECT_EQ(by_id(listing->rules, "style").plugins, (std::vector<std::string>{"alpha", "zulu"}));
  ASSERT_EQ(ids_of(listing->hooks), (std::vector<std::string>{"veltranquist-governance"}));
  EXPECT_EQ(listing->hooks[0].plugins, (std::vector<std::string>{"alpha", "zulu"}));
  // The plugin shows the same components as children.
  ASSERT_EQ(listing->plugins.size(), 2u);
  // zulu's children: its skill, its agent and its hook event (rules are no children).
  EXPECT_EQ(listing->plugins[1].children.size(), 3u);
}

// A server is shared when its id occurs in more than one plugin's .mcp.json. "db" is in both and
// "only-a" in one, so the flag cannot be settled until the servers of the other plugins are known.
TEST(GuiMarketplaceListing, SharedMcpServersAreMarkedOnThePlugins) {
  Listing l;
  spit_into(l.plugin("a") / ".mcp.json", R"({"mcpServers":{"db":{},"only-a":{}}})");
  spit_into(l.plugin("b") / ".mcp.json", R"({"mcpServers":{"db":{}}})");
  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  ASSERT_EQ(listing->plugins.size(), 2u);
  EXPECT_EQ(
      veltranquist_json::to_string(listing->plugins[0].children),
      R"([{"kind":"mcp","id":"db","name":"db","shared":true},{"kind":"mcp","id":"only-a","name":"only-a","shared":false}])");
  // The second plugin's copy is marked too, not just the one met first.
  EXPECT_TRUE(listing->plugins[1].children[0].shared);
}

// The id and the last part of the proxy URL come from the registry key, while the display name is
// the entry's own: key "db" is shown as "Database". The item's path is the upstream URL.
TEST(GuiMarketplaceListing, ManagedServersWithTheirLoopbackUrls) {
  Listing l;
  l.registry["zeta"] = {
      .url = "https://up.example/zeta", .name = "Zeta", .transport = "sse", .headers = {}, .tool_policy = {}};
  // No transport is given here, and the listing writes "http" for it; zeta's explicit "sse" is
  // passed on unchanged.
  l.registry["db"] = {
      .url = "https://up.example/db", .name = "Database", .transport = std::nullopt, .headers = {}, .tool_policy = {}};
  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  ASSERT_EQ(ids_of(listing->mcp), (std::vector<std::string>{"db", "zeta"}));
  EXPECT_EQ(
      veltranquist_json::to_string(listing->mcp[0]),
      R"({"id":"db","name":"Database","source":"tenant","path":"https://up.example/db","summary":null,"readme":null,)"
      R"("extra":{"proxy_url":"http://127.0.0.1:48217/mcp/db","upstream_url":"https://up.example/db","transport":"http"}})");
  EXPECT_EQ(
      veltranquist_json::to_string(listing->mcp[1].extra),
      R"({"proxy_url":"http://127.0.0.1:48217/mcp/zeta","upstream_url":"https://up.example/zeta","transport":"sse"})");
}

// The recorded lists are compared with what is on disk. "gone" has no folder and gets a
// placeholder with an empty path, sorted in among the others; "kept-removed" still has its folder,
// so it is an ordinary item with no mark.
TEST(GuiMarketplaceListing, LastSyncMarksChangesAndListsRemovedPluginsThatAreGone) {
  Listing l;
  fs::create_directories(l.plugin("new"));
  fs::create_directories(l.plugin("changed"));
  fs::create_directories(l.plugin("kept-removed"));
  // Marks go by id, whatever the section. This skill shares its id with an installed plugin and so
  // is marked as installed, although its own plugin "x" is in none of the lists.
  spit_into(l.plugin("x") / "skills" / "new" / "SKILL.md", "skill named like a plugin");
  vb::last_sync::LastSyncState state;
  state.synced_at = "2026-03-04T05:06:07Z";
  state.installed_plugins = {"new"};
  // "new" is also in the installed list, and installed takes precedence over updated.
  state.updated_plugins = {"changed", "new"};
  state.removed_plugins = {"gone", "kept-removed"};
  l.last_sync(state);

  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  EXPECT_EQ(ids_of(listing->plugins), (std::vector<std::string>{"changed", "gone", "kept-removed", "new", "x"}));
  EXPECT_EQ(by_id(listing->plugins, "new").change, sm::ChangeKind::Installed);
  EXPECT_EQ(by_id(listing->plugins, "changed").change, sm::ChangeKind::Updated);
  EXPECT_FALSE(by_id(listing->plugins, "kept-removed").change);
  EXPECT_EQ(
      veltranquist_json::to_string(by_id(listing->plugins, "gone")),
      R"({"id":"gone","name":"gone","source":"tenant","path":"","summary":null,"readme":null,"change":"removed","extra":null})");
  EXPECT_EQ(listing->skills.at(0).change, sm::ChangeKind::Installed);
  // The diff repeats the recorded lists without filtering: "new" stays in two of them, and
  // "kept-removed" counts as removed although its folder exists.
  EXPECT_EQ(veltranquist_json::to_string(listing->last_sync_diff),
            R"({"installed":["new"],"updated":["changed","new"],"removed":["gone","kept-removed"],)"
            R"("last_applied_at":"2026-03-04T05:06:07Z"})");
}

// Broken JSON in the state file does not fail the build. The error text names the file, the
// plugins are listed without marks and the diff stays at its default value.
TEST(GuiMarketplaceListing, UnreadableLastSyncIsReportedAndMarksNothing) {
  Listing l;
  fs::create_directories(l.plugin("new"));
  spit_into(*l.metadata / "last-sync.json", "{not json");
  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  ASSERT_TRUE(listing->last_sync_error);
  EXPECT_NE(listing->last_sync_error->find("last-sync.json"), std::string::npos) << *listing->last_sync_error;
  EXPECT_FALSE(listing->plugins[0].change);
  EXPECT_EQ(listing->last_sync_diff, sm::MarketplaceDiff{});
}

// Four sources offer three items named alpha, and a local plugin has that id as well. The first
// one in priority order wins and the others are dropped by id, while other items of a source that
// lost, such as "low", are still listed.
TEST(GuiMarketplaceListing, RegisteredSourcesComeFirstByPriorityAndShadowLocalItems) {
  Listing l;
  spit_into(l.plugin("alpha") / ".claude-plugin" / "plugin.json", R"({"name":"Local alpha"})");
  fs::create_directories(l.plugin("beta"));
  const FixedSource low(ListingSection::Plugins, {named("alpha", "Low alpha"), named("low", "Low")});
  const FixedSource high(ListingSection::Plugins, {named("alpha", "High alpha")});
  const FixedSource same(ListingSection::Plugins, {named("alpha", "Same priority, later")});
  const FixedSource skills(ListingSection::Skills, {named("s", "S")});
  // The larger number comes first, and equal numbers keep the order of registration. "high" (9)
  // thus beats "same" (9), and both beat "low" (1) although it is registered first. Registrations
  // hold plain pointers, so the sources have to outlive the build.
  const sm::source::MarketplaceSourceRegistration r_low{&low, 1}, r_high{&high, 9}, r_same{&same, 9},
      r_skills{&skills, 0};
  l.registrations = {&r_low, &r_high, &r_same, &r_skills};
  // One empty entry, so that the sources can be seen to receive the list; they record its size as
  // 1.
  l.auth.push_back({});

  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  // "low" stands before "beta" because registered items precede local ones; a sort over the whole
  // list would put "beta" second.
  EXPECT_EQ(ids_of(listing->plugins), (std::vector<std::string>{"alpha", "low", "beta"}));
  EXPECT_EQ(listing->plugins[0].name, "High alpha");
  EXPECT_EQ(ids_of(listing->skills), (std::vector<std::string>{"s"}));
  // Each source is asked exactly once, even the one whose only item is shadowed, and each sees the
  // same folder and auth list.
  for (const auto* source : {&low, &high, &same, &skills}) {
    EXPECT_EQ(source->calls, 1);
    EXPECT_TRUE(source->seen_plugins_dir == l.plugins);
    EXPECT_EQ(source->seen_auth, 1u);
  }
}

// Capitals come before small letters (0x41 and 0x5A before 0x61), and the last name starts with
// byte 0xC3, above all ASCII. A sort by locale or without regard to case would give another order.
TEST(GuiMarketplaceListing, NamesSortByBytes) {
  Listing l;
  for (const std::string name : {"beta", "Zed", "alpha", "\xC3\x84rger", "Alpha"})
    fs::create_directories(l.plugin(name));
  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  EXPECT_EQ(ids_of(listing->plugins), (std::vector<std::string>{"Alpha", "Zed", "alpha", "beta", "\xC3\x84rger"}));
}

// The library is written with "b-key" first and listed with "a-key" first. The entry whose value
// is a number is skipped without an error, and an empty name falls back to the key.
TEST(GuiMarketplaceListing, ArtifactsFromTheLibraryAndRegisteredSources) {
  Listing l;
  const fs::path store = l.dir.path() / "session" / "cowork_artifacts";
  spit_into(store / "library.json", R"({"b-key":{"name":"","description":"About b","plugins":["p1"]},)"
                                    R"("a-key":{"name":"Zed artifact","description":"","plugins":[]},"broken":7})");
  l.artifacts = std::optional<fs::path>{store};
  const FixedSource welcome(ListingSection::Artifacts, {named("welcome", "Welcome")});
  const sm::source::MarketplaceSourceRegistration reg{&welcome, 10};
  l.registrations = {&reg};

  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  // "welcome" sorts after both keys by its bytes but leads the list, because registered items come
  // before those of the library.
  ASSERT_EQ(ids_of(listing->artifacts), (std::vector<std::string>{"welcome", "a-key", "b-key"}));
  // The path is that of the library file, since the entries have no file of their own.
  EXPECT_EQ(veltranquist_json::to_string(listing->artifacts[2]),
            R"({"id":"b-key","name":"b-key","source":"tenant","path":")" + (store / "library.json").string() +
                R"(","summary":"About b","readme":null,"plugins":["p1"],"extra":null})");
}

// Two candidate sessions make the lookup ambiguous. That costs the library's entries and one
// warning, not the listing: artifacts from registered sources still appear.
TEST(GuiMarketplaceListing, UnresolvedCoworkSessionLogsAndListsNoLibrary) {
  Listing l;
  l.artifacts = std::unexpected(vb::integration::cowork_plugins::resolve::ResolveTargetError(
      vb::integration::cowork_plugins::resolve::ResolveTargetError::Ambiguous{{"/s/one", "/s/two"}}));
  const FixedSource welcome(ListingSection::Artifacts, {named("welcome", "Welcome")});
  const sm::source::MarketplaceSourceRegistration reg{&welcome, 10};
  l.registrations = {&reg};
  // Has to exist before the build, or the warning would be logged with nobody listening.
  vb::obs::capture::Capture capture;

  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  EXPECT_EQ(ids_of(listing->artifacts), (std::vector<std::string>{"welcome"}));
  const auto warned = capture.with_message("artifacts library unavailable: Cowork session unresolved");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, vb::obs::Level::Warn);
  EXPECT_EQ(warned[0].field("error"), l.artifacts.error().message());
}

// With no plugins folder in effect, the removed plugin still gets its placeholder. "new" does not
// appear, because an installed entry just marks an item that exists.
TEST(GuiMarketplaceListing, WithoutAPluginsFolderOnlyPlaceholdersArtifactsAndSources) {
  Listing l;
  l.plugins.reset();
  // A managed server that must not appear: the server list stays empty without a plugins folder,
  // even with an entry in the registry.
  l.registry["db"] = {.url = "https://up", .name = "db", .transport = std::nullopt, .headers = {}, .tool_policy = {}};
  vb::last_sync::LastSyncState state;
  state.removed_plugins = {"gone"};
  state.installed_plugins = {"new"};
  l.last_sync(state);
  const FixedSource welcome(ListingSection::Artifacts, {named("welcome", "Welcome")});
  const sm::source::MarketplaceSourceRegistration reg{&welcome, 10};
  l.registrations = {&reg};

  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  EXPECT_EQ(ids_of(listing->plugins), (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(listing->mcp.empty());
  EXPECT_TRUE(listing->skills.empty());
  EXPECT_EQ(ids_of(listing->artifacts), (std::vector<std::string>{"welcome"}));
  EXPECT_FALSE(listing->plugins_dir);
  EXPECT_FALSE(welcome.seen_plugins_dir);
}

// The path is set here but nothing was created under it, which differs from having no path at all:
// the folder is still reported. A missing last-sync.json is no error either, unlike one that
// cannot be parsed.
TEST(GuiMarketplaceListing, MissingPluginsFolderIsEmptyAndFine) {
  Listing l;
  auto listing = l.build();
  ASSERT_THAT(listing, IsOk());
  EXPECT_TRUE(listing->plugins.empty());
  EXPECT_EQ(listing->plugins_dir, l.plugins->string());
  EXPECT_FALSE(listing->last_sync_error);
}

// A missing folder counts as empty, but a path that exists and cannot be read as a directory fails
// the build, and the message names it.
TEST(GuiMarketplaceListing, FailsOnlyWhenAFolderCannotBeRead) {
  {
    Listing l;
    l.metadata.reset();
    auto listing = l.build();
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message(), "marketplace metadata path unresolvable");
  }
  {
    Listing l;
    spit_into(*l.plugins, "a file where the folder should be");
    auto listing = l.build();
    ASSERT_FALSE(listing);
    EXPECT_TRUE(listing.error().message().starts_with("read directory " + l.plugins->string() + ": "))
        << listing.error().message();
  }
  // Inside a plugin these three folders are as strict as the plugins folder itself: a plain file
  // in their place fails the whole listing instead of becoming an error on the item.
  for (const std::string kind : {"skills", "agents", "rules"}) {
    Listing l;
    spit_into(l.plugin("p") / kind, "a file where the folder should be");
    auto listing = l.build();
    ASSERT_FALSE(listing) << kind;
    EXPECT_EQ(listing.error().message().find("read directory " + (l.plugin("p") / kind).string()), 0u)
        << listing.error().message();
  }
  // An unreadable hooks document only drops its items.
  Listing l;
  spit_into(l.plugin("p") / "hooks", "a file where the folder should be");
  EXPECT_THAT(l.build(), IsOk());
}

// Here build_listing gets no roots and has to find both folders itself. The plugins folder comes
// from an environment variable whose name the brand supplies, and the last sync from the metadata
// folder of the temporary home.
TEST(GuiMarketplaceListing, BuildListingReadsTheFoldersInEffect) {
  vb::home_test::TempHome home(false);
  const fs::path org = home.dir.path() / "org-plugins";
  vb::fsutil_test::ScopedEnv org_env(vb::brand::get().env("ORG_PLUGINS_SYSTEM"), org.string());
  spit_into(org / "alpha" / ".claude-plugin" / "plugin.json", R"({"name":"Alpha"})");
  vb::last_sync::LastSyncState state;
  state.installed_plugins = {"alpha"};
  ASSERT_THAT(vb::last_sync::write_last_sync(home.metadata_dir() / "last-sync.json", state), IsOk());

  auto listing = sm::build_listing(vb::proxy::LoopbackEndpoint{.port = 48217, .secret_copy = std::nullopt}, {}, {});
  ASSERT_THAT(listing, IsOk());
  EXPECT_EQ(listing->plugins_dir, org.string());
  ASSERT_EQ(ids_of(listing->plugins), (std::vector<std::string>{"alpha"}));
  // This mark can come from nowhere but the state file written above, so it proves that the
  // metadata folder was found, as the id list does for the plugins folder.
  EXPECT_EQ(listing->plugins[0].change, sm::ChangeKind::Installed);
}

}  // namespace
