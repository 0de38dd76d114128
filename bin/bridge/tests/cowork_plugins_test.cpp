// The Cowork plugin writer against a temporary home: which session it picks,
// the pin the user sets, and what it enables and prunes inside the session.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/profile_cache.hpp>
#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/choose.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/emit.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/prune.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/settings.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/sync.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "claude_code_test_support.hpp"
#include "home_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace cw = vb::integration::cowork_plugins;
namespace fs = std::filesystem;
using cw::resolve::ResolveTargetError;
using cw::resolve::TargetSource;
using vb::fsutil_test::mode_of;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::host_writer_test::stamp_of;
using vb::testing::IsOk;

// The session folder name that counts as the personal session. The rule table expects it to win
// over another usable session when no organisation match settles the choice.
constexpr std::string_view kPersonal = "00000000-0000-4000-8000-000000000001";
// Compared as a whole with what choose_target reports, and again behind a prefix when CoworkSync
// passes the failure on. The user reads this text, so it names both ways out: the menu path in the
// bridge and the configuration key.
constexpr std::string_view kAmbiguous =
    "several Cowork org sessions are usable and none is the personal session or the one the gateway names; choose "
    "one in the bridge (Claude Desktop \u203a Choose session) or set cowork.session_org_dir";

// A temporary home with a Cowork sessions root inside it. The root does not exist until session()
// is first called, and the test of the missing root relies on that.
struct CoworkHome {
  vb::home_test::TempHome home{false};

  fs::path root() const { return home.dir.path() / "config" / "Claude-3p" / "local-agent-mode-sessions"; }
  // A session folder "{org}/{name}", usable when it has the plugins folder.
  fs::path session(const std::string& rel, bool usable = true) const {
    // Creating the plugins folder also creates its parents, so one call makes the root, the
    // organisation folder and the session. With usable false the session folder exists but lacks
    // the one subfolder that makes it eligible.
    const fs::path p = root() / rel;
    fs::create_directories(usable ? p / "cowork_plugins" : p);
    return p;
  }
  // The result wraps an optional, so both layers are checked before the list is taken out.
  // EXPECT_TRUE does not end the function, which is why the return tests the same condition again
  // and hands back an empty list instead of dereferencing nothing.
  std::vector<cw::resolve::Candidate> candidates() const {
    auto c = cw::resolve::enumerate_candidates();
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : std::vector<cw::resolve::Candidate>{};
  }
};

// One row of the table, with three possible outcomes. If error is set, the call must fail with
// that text. If neither error nor chosen is set, the call must succeed without a target. Otherwise
// chosen and source must both match. The source of a row without a chosen session is never
// compared.
struct ResolveCase {
  std::string name;
  std::vector<std::pair<std::string, bool>> sessions;  // "{org}/{name}", usable
  std::optional<std::string> org_id;
  std::optional<std::string> configured;  // relative to the sessions root
  std::optional<std::string> chosen;      // relative to the sessions root; none: no target
  TargetSource source = TargetSource::PersonalSession;
  std::optional<std::string> error;  // the error text, "{root}" standing for the sessions root
};

// Each row lays out its sessions in a home of its own and passes the pin and the organisation id
// straight to choose_target, so neither the configuration file nor the profile cache plays a part
// here.
TEST(CoworkResolve, RuleTable) {
  const std::string personal = "o/" + std::string(kPersonal);
  // The organisation rule compares names without hyphens and in lower case. "abcd-EF12-3456"
  // becomes "abcdef123456", whose first eight characters equal the folder ABCDEF12 in lower case.
  // With "abcdef1" there are only seven characters, so the rule does not apply even though a
  // folder has exactly that name, and two usable sessions leave the choice open.
  const std::vector<ResolveCase> cases = {
      {"personal wins over another usable session",
       {{"o/11111111-2222", true}, {personal, true}},
       {},
       {},
       personal,
       TargetSource::PersonalSession},
      {"personal name is compared lower-cased",
       {{"o/x", true}, {"o/00000000-0000-4000-8000-000000000001", true}},
       {},
       {},
       personal,
       TargetSource::PersonalSession},
      {"eight normalised characters name the organisation",
       {{"o/ABCDEF12", true}, {"o/zz", true}},
       "abcd-EF12-3456",
       {},
       "o/ABCDEF12",
       TargetSource::GatewayOrganisation},
      {"seven never do", {{"o/abcdef1", true}, {"o/zz", true}}, "abcdef1", {}, {}, {}, std::string(kAmbiguous)},
      {"two matches are no match",
       {{"o/abcdef12aa", true}, {"o/abcdef12bb", true}, {personal, true}},
       "abcdef12",
       {},
       personal,
       TargetSource::PersonalSession},
      {"a match without plugins folder is ignored",
       {{"o/abcdef12", false}, {"o/other", true}},
       "abcdef12",
       {},
       "o/other",
       TargetSource::SoleCandidate},
      {"the only usable session", {{"o/a", false}, {"p/b", true}}, {}, {}, "p/b", TargetSource::SoleCandidate},
      {"no usable session", {{"o/a", false}}, {}, {}, {}, {}, {}},
      {"two usable, no organisation id", {{"o/a", true}, {"p/b", true}}, {}, {}, {}, {}, std::string(kAmbiguous)},
      {"a pinned session is used", {{"o/a", true}, {"p/b", true}}, {}, "o/a", "o/a", TargetSource::Configured},
      {"a pinned folder without plugins never falls back",
       {{"o/a", false}, {"p/b", true}},
       {},
       "o/a",
       {},
       {},
       "cowork.session_org_dir {root}/o/a is configured but has no cowork_plugins subdir; refusing to guess another "
       "session"},
  };
  // A new home for each row keeps the folders of one row from becoming candidates in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoworkHome h;
    for (const auto& [rel, usable] : c.sessions) h.session(rel, usable);
    std::optional<std::string> configured;
    // Surrounding white space is trimmed.
    if (c.configured) configured = "  " + (h.root() / *c.configured).string() + " \n";
    // With a pin the candidate list is deliberately empty. A pinned row can then pass only if the
    // target comes from the configured path itself, not from a search through the listed sessions.
    auto r = cw::resolve::choose_target(configured, c.org_id, configured ? decltype(h.candidates()){} : h.candidates());
    if (c.error) {
      ASSERT_FALSE(r);
      std::string want = *c.error;
      // The temporary root differs from run to run, so the expected text carries a placeholder of
      // six characters that is replaced here.
      if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, h.root().string());
      EXPECT_EQ(r.error().message(), want);
      continue;
    }
    ASSERT_THAT(r, IsOk());
    // Having no usable session is a success without a target, unlike having several, which is an
    // error. Callers must check both the result and the optional inside it.
    if (!c.chosen) {
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->target.session_dir, h.root() / *c.chosen);
    EXPECT_EQ((*r)->target.plugins_dir, h.root() / *c.chosen / "cowork_plugins");
    EXPECT_EQ((*r)->source, c.source);
  }
  // The size counts bytes, not characters: in UTF-8 the arrow in the menu path takes three. Any
  // edit to the text has to change this number too.
  EXPECT_EQ(kAmbiguous.size(), 192u);
}

// Goes through the entry points that read the configuration and list the sessions themselves, in
// four states of one home: no root, two equal sessions, a pin, and a configuration that does not
// parse.
TEST(CoworkResolve, FromTheConfigurationAndTheSessionsRoot) {
  CoworkHome h;
  // No sessions root: Cowork is not set up, which is no error.
  auto none = cw::resolve::resolve_target_with_source();
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);

  const fs::path a = h.session("o/a");
  const fs::path b = h.session("p/b");
  auto ambiguous = cw::resolve::resolve_target();
  ASSERT_FALSE(ambiguous);
  const auto* listed = ambiguous.error().as<ResolveTargetError::Ambiguous>();
  ASSERT_TRUE(listed);
  // Compared as sets because directory iteration promises no order.
  EXPECT_EQ(std::set<fs::path>(listed->candidates.begin(), listed->candidates.end()), (std::set<fs::path>{a, b}));

  // A pin under the home folder is written with "~/".
  const fs::path pinned = h.home.dir.path() / "pinned";
  // This folder lies outside the sessions root, so a pin need not be one of the listed sessions.
  // It needs only the plugins subfolder.
  fs::create_directories(pinned / "cowork_plugins");
  h.home.write_config("[cowork]\nsession_org_dir = \"~/pinned\"\n");
  auto r = cw::resolve::resolve_target_with_source();
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(*r);
  // Both sessions from before are still there, so without the pin this call would again be
  // ambiguous.
  EXPECT_EQ((*r)->target.session_dir, pinned);
  EXPECT_EQ(cw::resolve::as_str((*r)->source), "pinned");

  // The table header is not closed, so parsing fails. The expected error kind is Config and not
  // Ambiguous: a broken file is not treated as one without a pin, which would hide the real cause.
  h.home.write_config("[cowork\n");
  auto broken = cw::resolve::resolve_target();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<ResolveTargetError::Config>());
}

// Follows the organisation id from the cached credential to a session folder. The cached token
// gives the user id, the gateway and that user id find the profile, and the profile's organisation
// selects the folder.
TEST(CoworkResolve, TheCachedProfileNamesTheOrganisationsSession) {
  CoworkHome h;
  const fs::path ours = h.session("o/0f1e2d3c4b5a");
  h.session("o/99887766");
  // The token file and the configuration that names it are written before the configuration is
  // loaded and the credential binding captured from it.
  spit(h.home.dir / "pat.txt", "vqb_pat_one.secret\n");
  h.home.write_config("gateway_url = \"https://gw.example\"\n[pat]\nfile = \"~/pat.txt\"\n");
  const auto config = h.home.load_config();
  // The payload's subject is "u-1", the same id under which the profile is remembered below. If
  // the two differed, the profile would not belong to the cached user. The last part of the token
  // is left empty.
  const std::string token = "eyJhbGciOiJub25lIn0." + vb::base64::encode_url_no_pad(R"({"sub":"u-1"})") + ".";
  auto binding = vb::auth::cache::CredentialBinding::capture(config).value();
  ASSERT_TRUE(vb::auth::cache::write_bound_at(config, config.gateway(), {token, 3600, {}}, binding,
                                              vb::auth::cache::now_unix().value()));
  vb::auth::profile_cache::BridgeProfileResponse profile;
  profile.inference_gateway_base_url = "https://gw.example/v1";
  profile.auth_scheme = "bearer";
  // Without hyphens and in lower case this starts with 0f1e2d3c4b5a, the name of the first
  // session. The second session, 99887766, shares no such start, so exactly one folder matches.
  profile.organization_uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  ASSERT_TRUE(vb::auth::profile_cache::remember(config.gateway(),
                                                veltranquist_identifiers::UserId::try_new("u-1").value(), profile));
  auto r = cw::resolve::resolve_target_with_source();
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->target.session_dir, ours);
  EXPECT_EQ(cw::resolve::as_str((*r)->source), "gateway");

  // A cache that cannot be read only costs the organisation rule.
  spit(vb::auth::profile_cache::cache_path().value(), "{");
  vb::obs::capture::Capture cap;
  auto ambiguous = cw::resolve::resolve_target();
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().is<ResolveTargetError::Ambiguous>());
  auto logged = cap.with_message("no cached profile for the org id");
  ASSERT_EQ(logged.size(), 1u);
  // The read failure shows up only as one debug record with an error field. What the caller gets
  // is the ordinary ambiguity.
  EXPECT_EQ(logged[0].level, vb::obs::Level::Debug);
  EXPECT_TRUE(logged[0].field("error"));
}

// Covers the two halves of the choice the user makes: the list that is offered, and the pin
// written for one entry of it.
TEST(CoworkChoose, ListsUsableSessionsNewestFirstAndPinsOnlyAListedOne) {
  CoworkHome h;
  const fs::path older = h.session("o/older");
  const fs::path newer = h.session("o/newer");
  h.session("o/unusable", false);
  // The times are set by hand, an hour apart, because folders created one after the other could
  // share a time stamp. This comes after the folders are filled, since adding an entry to a
  // directory changes its modification time.
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(newer, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto list = cw::choose::usable_sessions();
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].path, newer.string());
  // The org field holds the last path component, the session's own folder name, not the "o" above
  // it.
  EXPECT_EQ((*list)[0].org, "newer");
  EXPECT_EQ((*list)[1].path, older.string());
  EXPECT_GT((*list)[0].modified_unix, (*list)[1].modified_unix);

  // A choice has to equal a listed path as text. The first path names the same folder as a listed
  // one but ends in a slash, and that is enough to refuse it. The second exists but has no plugins
  // folder.
  for (const std::string& refused : {older.string() + "/", (h.root() / "o/unusable").string()}) {
    auto r = cw::choose::choose_session(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refused + " is not one of this computer's Cowork org sessions");
  }
  // A refused choice must leave no trace, not even an empty configuration file.
  EXPECT_FALSE(fs::exists(h.home.config_file()));

  // The file now has a comment and a setting of the user's. Pinning must keep both byte for byte
  // and append its own table after a blank line.
  h.home.write_config("# mine\ngateway_url = \"https://gw.example\"\n");
  vb::obs::capture::Capture cap;
  ASSERT_THAT(cw::choose::choose_session(older.string()), IsOk());
  EXPECT_EQ(slurp(h.home.config_file()),
            "# mine\ngateway_url = \"https://gw.example\"\n\n[cowork]\nsession_org_dir = \"" + older.string() + "\"\n");
  auto pinned = cap.with_message("pinned the Cowork session");
  ASSERT_EQ(pinned.size(), 1u);
  EXPECT_EQ(pinned[0].field("session_org"), older.string());
  // Reads the pin back through the normal resolution. Two usable sessions exist, so only the
  // written setting can explain this result.
  auto r = cw::resolve::resolve_target_with_source();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->target.session_dir, older);
  EXPECT_EQ((*r)->source, TargetSource::Configured);
}

// Returns keys in the object's stored order, so comparisons also fix the order in which they are
// written out. Erasing from a boost::json::object moves the last member into the gap, which
// explains several expected orders below.
std::vector<std::string> keys_of(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& m : o) out.emplace_back(m.key());
  return out;
}

// Works on documents in memory only; the file handling around these functions is tested further
// down.
TEST(CoworkSettings, ParseAndReconcile) {
  // Empty text, white space alone and a lone byte order mark all count as an empty object, so a
  // blank settings file does not stop a run.
  for (const std::string text : {"", " \r\n\t", "\xEF\xBB\xBF", "\xEF\xBB\xBF{}"}) {
    auto parsed = cw::settings::parse_settings(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(parsed->empty());
  }
  EXPECT_EQ(cw::settings::parse_settings("[]").error().message(), "cowork_settings.json root must be a JSON object");
  EXPECT_TRUE(cw::settings::parse_settings("{").error().message().starts_with("json parse failed: "));

  auto doc = *cw::settings::parse_settings(
      R"({"theme":"x","enabledPlugins":{"old@org-provisioned":true,"a@org-provisioned":"yes","x@other":false,"b@org-provisioned":true}})");
  // Three things happen to the bridge's keys: "old" is not wanted and goes, "a" holds a string and
  // becomes true, and "b" is already right. The key of the other marketplace stays false. The
  // returned flag says whether anything changed.
  auto changed = cw::settings::reconcile_marketplace(doc, {"b", "a"}, cw::kMarketplace);
  ASSERT_TRUE(changed && *changed);
  // The removed first key takes the last one in its place.
  EXPECT_EQ(cw::settings::render_settings(doc),
            "{\n  \"theme\": \"x\",\n  \"enabledPlugins\": {\n    \"b@org-provisioned\": true,\n    "
            "\"a@org-provisioned\": true,\n    \"x@other\": false\n  }\n}");
  // The same names in another order change nothing, so the result is false and a caller can skip
  // writing.
  EXPECT_FALSE(*cw::settings::reconcile_marketplace(doc, {"a", "b"}, cw::kMarketplace));

  // An empty list takes out every key of this marketplace but keeps the enabledPlugins object and
  // the foreign key in it.
  EXPECT_TRUE(*cw::settings::reconcile_marketplace(doc, {}, cw::kMarketplace));
  EXPECT_EQ(keys_of(doc.at("enabledPlugins").as_object()), std::vector<std::string>{"x@other"});
  // The key went with the previous call, so there is nothing to disable and the answer is false.
  EXPECT_FALSE(cw::settings::disable_plugin(doc, "a", cw::kMarketplace));

  // A value of the wrong type is refused and not replaced by a new object. The document must come
  // back unchanged, so that nothing the user had there is lost.
  auto foreign = *cw::settings::parse_settings(R"({"enabledPlugins":[]})");
  auto refused = cw::settings::reconcile_marketplace(foreign, {"a"}, cw::kMarketplace);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cowork_settings.json `enabledPlugins` must be a JSON object");
  EXPECT_EQ(boost::json::serialize(foreign), R"({"enabledPlugins":[]})");
}

// A personal session and the paths the writer touches in it. Members are initialised in the order
// they are declared: target needs h, and the paths need target, so reordering them would read
// members that do not exist yet. Only the plugins folder is created; each test makes the other
// files and folders it needs.
struct Session {
  CoworkHome h;
  cw::resolve::Target target = cw::resolve::Target::of(h.session("o/" + std::string(kPersonal)));
  fs::path settings = target.session_dir / "cowork_settings.json";
  fs::path market = target.plugins_dir / "marketplaces" / "org-provisioned";
  fs::path cache = target.plugins_dir / "cache" / "org-provisioned";
  fs::path installed = target.plugins_dir / "installed_plugins.json";
};

// Runs apply_enable against real files: first with a plugin switched off, then with nothing left
// to do, then through clear_all.
TEST(CoworkEnable, SwitchesManifestPluginsOnOnceAndLeavesOtherMarketplaces) {
  Session s;
  spit(s.settings, R"({"enabledPlugins":{"A@org-provisioned":false,"x@other":true}})");
  vb::obs::capture::Capture cap;
  auto r = cw::emit::apply_enable(s.target, {"A"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->session_dir, s.target.session_dir);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(slurp(s.settings),
            "{\n  \"enabledPlugins\": {\n    \"A@org-provisioned\": true,\n    \"x@other\": true\n  }\n}");
  // The settings file existed before the run, and after the rewrite only its owner may read or
  // write it.
  EXPECT_EQ(mode_of(s.settings), 0600u);
  auto reconciled = cap.with_message("reconciled bridge plugin enables in Cowork settings");
  ASSERT_EQ(reconciled.size(), 1u);
  EXPECT_EQ(reconciled[0].field("plugins"), "1");
  EXPECT_EQ(reconciled[0].field("marketplace"), "org-provisioned");

  // A second run with the same plugins must leave the file alone, so its stamp stays equal.
  const auto before = stamp_of(s.settings);
  ASSERT_TRUE(cw::emit::apply_enable(s.target, {"A"}));
  EXPECT_EQ(stamp_of(s.settings), before);

  // Clearing removes only the bridge's keys.
  ASSERT_TRUE(cw::emit::clear_all(s.target));
  EXPECT_EQ(slurp(s.settings), "{\n  \"enabledPlugins\": {\n    \"x@other\": true\n  }\n}");
}

TEST(CoworkEnable, NoSettingsFileIsCreatedWithoutPluginsAndDamagedFilesStopTheRun) {
  Session s;
  // With no plugins to enable and no file yet, the run succeeds without writing an empty settings
  // file into the session.
  ASSERT_TRUE(cw::emit::apply_enable(s.target, {}));
  EXPECT_FALSE(fs::exists(s.settings));

  spit(s.settings, R"({"enabledPlugins":"all"})");
  auto shape = cw::emit::apply_enable(s.target, {"A"});
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message(), "data error: cowork_settings.json `enabledPlugins` must be a JSON object");
  EXPECT_EQ(slurp(s.settings), R"({"enabledPlugins":"all"})");

  // An orphaned plugin folder gives the run something to prune, which brings in the installed
  // list. The settings still have the wrong shape from above, yet the expected error is a parse
  // failure. It must therefore come from the installed list, which shows that pruning is done
  // before the settings are reconciled.
  fs::create_directories(s.market / "gone");
  spit(s.installed, "{not json");
  auto damaged = cw::emit::apply_enable(s.target, {"A"});
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("data error: json parse failed: ")) << damaged.error().message();
  EXPECT_EQ(slurp(s.installed), "{not json");
}

// One orphan, "gone", is placed in all four locations next to entries that have to survive, so the
// test shows both what is removed and where removal stops.
TEST(CoworkEnable, PrunesOrphansFromMarketplaceCacheInstalledListAndSettings) {
  Session s;
  for (const char* name : {"keep", "gone", ".hidden"}) fs::create_directories(s.market / name);
  // Neither a plain file nor a folder whose name starts with a dot counts as an orphan, although
  // the wanted list names neither.
  spit(s.market / "stray-file", "x");
  fs::create_directories(s.cache / "keep");
  fs::create_directories(s.cache / "gone" / "current");
  // The last entry has the orphan's name but belongs to another marketplace. Keys are matched with
  // their marketplace suffix, so it must stay.
  spit(s.installed, R"({"version":2,"plugins":{"gone@org-provisioned":[],"keep@org-provisioned":[],"gone@other":[]}})");
  spit(s.settings, R"({"enabledPlugins":{"gone@org-provisioned":true,"x@other":true}})");
  EXPECT_EQ(cw::prune::orphan_names(s.market, {"keep"}), std::vector<std::string>{"gone"});

  vb::obs::capture::Capture cap;
  auto r = cw::emit::apply_enable(s.target, {"keep"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(s.market / "gone"));
  EXPECT_FALSE(fs::exists(s.cache / "gone"));
  EXPECT_TRUE(fs::exists(s.market / ".hidden"));
  EXPECT_TRUE(fs::exists(s.cache / "keep"));
  auto installed = boost::json::parse(slurp(s.installed)).as_object();
  // Erasing the first of three keys moves the last one, "gone@other", to the front.
  EXPECT_EQ(keys_of(installed.at("plugins").as_object()),
            (std::vector<std::string>{"gone@other", "keep@org-provisioned"}));
  EXPECT_EQ(mode_of(s.installed), 0600u);
  auto settings = boost::json::parse(slurp(s.settings)).as_object();
  // Here the erased first key leaves "x@other" alone, and "keep" is then added behind it, since it
  // had no entry before.
  EXPECT_EQ(keys_of(settings.at("enabledPlugins").as_object()),
            (std::vector<std::string>{"x@other", "keep@org-provisioned"}));
  auto pruned = cap.with_message("pruned orphaned plugins from Cowork marketplace");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].field("pruned"), "gone");
  EXPECT_EQ(pruned[0].field("marketplace"), "org-provisioned");

  // An orphan without a cache folder or installed entry is still pruned.
  fs::create_directories(s.market / "second");
  // "second" exists only as a marketplace folder. Missing counterparts elsewhere must not turn
  // into an error that stops the pruning.
  ASSERT_TRUE(cw::emit::apply_enable(s.target, {"keep"}));
  EXPECT_FALSE(fs::exists(s.market / "second"));
}

// The writer as a sync run drives it: the applied plugin folders hold the
// plugins' own manifests and hooks files.
struct WriterRun {
  vb::fsutil_test::TempDir applied;

  vb::host_sync::SignedManifest manifest(const std::vector<std::string>& ids) const {
    return vb::claude_code_test::manifest_of(vb::claude_code_test::manifest_json(ids, "[]"));
  }
  // Writes the given manifest and a fixed hooks file with a single HTTP hook. Its headers object
  // is empty, so any header found there later was put in by the run.
  void plugin(const std::string& id, const std::string& manifest_json) const {
    fs::create_directories(applied.path() / id / ".claude-plugin");
    fs::create_directories(applied.path() / id / "hooks");
    spit(applied.path() / id / ".claude-plugin" / "plugin.json", manifest_json);
    spit(
        applied.path() / id / "hooks" / "hooks.json",
        R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"http","url":"http://127.0.0.1:48217/hooks/p","timeout":30,"allowedEnvVars":[],"headers":{}}]}]}})");
  }
};

// The last argument of apply_in answers whether Claude Desktop is installed. Passing it in keeps
// the result independent of the machine that runs the test.
TEST(CoworkWriter, WithoutASessionWarnsOnlyWhenClaudeDesktopIsInstalled) {
  CoworkHome h;
  WriterRun run;
  // The session folder exists but has no plugins folder, so resolution finds no target. That is a
  // success for the run, with at most a warning.
  h.session("o/a", false);
  auto installed = cw::CoworkSync::apply_in(run.manifest({"p"}), run.applied.path(), [] { return true; });
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_EQ(installed->warnings.size(), 1u);
  EXPECT_EQ(installed->warnings[0].kind, vb::host_sync::HostWarningKind::CoworkSessionMissing);
  EXPECT_EQ(installed->warnings[0].message,
            "Claude Desktop is installed but has not opened Cowork on this machine yet, so its plugins are not enabled "
            "\u2014 open Cowork once, then Re-sync");

  auto absent = cw::CoworkSync::apply_in(run.manifest({"p"}), run.applied.path(), [] { return false; });
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->warnings.empty());
  // Clearing without a usable session has nothing to do and must still succeed.
  EXPECT_THAT(cw::CoworkSync::clear_enables(), IsOk());
}

TEST(CoworkWriter, EnablesWarnsAboutDependenciesStampsHooksAndStopsOnAmbiguity) {
  CoworkHome h;
  WriterRun run;
  const fs::path session = h.session("o/a");
  // Both plugins are in the manifest, so the dependency is delivered anyway. The warning is still
  // expected, because it depends on the declaration and not on whether "q" is there.
  run.plugin("p", R"({"name":"p","dependencies":["q"]})");
  run.plugin("q", R"({"name":"q"})");
  vb::obs::capture::Capture cap;
  auto r = cw::CoworkSync::apply_in(run.manifest({"p", "q"}), run.applied.path(), [] { return true; });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].message,
            "plugin p declares plugin dependencies; Claude Desktop does not resolve them, so only the Claude Code CLI "
            "receives them");
  auto settings = boost::json::parse(slurp(session / "cowork_settings.json")).as_object();
  EXPECT_EQ(boost::json::serialize(settings.at("enabledPlugins")),
            R"({"p@org-provisioned":true,"q@org-provisioned":true})");
  // The header marks which host the hook calls come from. It is written into the applied plugin
  // folder, not into the session.
  EXPECT_NE(slurp(run.applied.path() / "q" / "hooks" / "hooks.json").find(R"("x-veltranquist-host": "claude-desktop")"),
            std::string::npos);
  auto done = cap.with_message("Cowork enable complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].field("session_org"), session.string());
  EXPECT_EQ(done[0].field("enabled"), "true");

  ASSERT_THAT(cw::CoworkSync::clear_enables(), IsOk());
  // The last keys are gone but the empty object stays, so clearing does not delete the setting
  // itself.
  EXPECT_EQ(slurp(session / "cowork_settings.json"), "{\n  \"enabledPlugins\": {}\n}");

  // Until now "o/a" was the only usable session. A second one makes the choice ambiguous even
  // though an earlier run already wrote to the first: a past run does not count as a pin.
  h.session("o/b");
  auto ambiguous = cw::CoworkSync::apply_in(run.manifest({"p"}), run.applied.path(), [] { return true; });
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().message(), "resolve the Cowork session directory: " + std::string(kAmbiguous));
}

}  // namespace
