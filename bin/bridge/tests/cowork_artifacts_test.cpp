// The Cowork artifact writer against a temporary home: the store in the chosen
// session, the workspace bundle, and what a second run, a damaged store or an
// empty artifact set do to them.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/fsutil/temp_names.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/emit.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/sink.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/sync.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/workspace_sink.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_bridge_testing/process/kill_points.hpp>

#include "home_test_support.hpp"
#include "host_writer_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace ca = vb::integration::cowork_artifacts;
namespace fs = std::filesystem;
using ca::Artifacts;
using vb::fsutil_test::mode_of;
using vb::fsutil_test::names_in;
using vb::fsutil_test::slurp;
using vb::fsutil_test::spit;
using vb::host_writer_test::stamp_of;
using vb::testing::IsOk;
using vb::testing::kill_points::ended_pid;

// The digest is 64 copies of one character and is not computed from the content, so a test can
// change either without the other. The content ends in the id, which gives each artifact its own
// page text. Ids such as ../x pass try_new(), so it is the writer under test that has to keep them
// out of file names.
ca::ArtifactEntry artifact(const std::string& id, const std::string& version = "1", const std::string& content = "<p>",
                           char digest = 'a') {
  ca::ArtifactEntry a{};
  a.id = veltranquist_identifiers::LibraryArtifactId::try_new(id).value();
  a.name = "Name " + id;
  a.description = "About " + id;
  a.version = version;
  a.content = content + id;
  a.sha256 = veltranquist_models::bridge::ids::Sha256Digest::try_new(std::string(64, digest)).value();
  return a;
}

// Boost.JSON keeps members in the order they were parsed, so the result shows the order in the
// file. The document has a name so that it outlives the loop over its object.
std::vector<std::string> keys_of(const fs::path& p) {
  std::vector<std::string> out;
  const auto doc = boost::json::parse(slurp(p));
  for (const auto& m : doc.as_object()) out.emplace_back(m.key());
  return out;
}

// A home with one usable Cowork session (the personal one).
struct ArtifactHome {
  // Comes first because the paths below depend on it: session starts at its folder, and workspace
  // is worked out from the environment while the members are initialised.
  vb::home_test::TempHome home{false};
  fs::path session = home.dir.path() / "config" / "Claude-3p" / "local-agent-mode-sessions" / "o" /
                     "00000000-0000-4000-8000-000000000001";
  fs::path store = session / "cowork_artifacts";
  fs::path workspace = vb::config::paths::workspace_artifacts_dir().value();

  // The cowork_plugins folder makes the session one the writer will choose; the store itself is
  // left for the first run to create.
  ArtifactHome() { fs::create_directories(session / "cowork_plugins"); }

  // Only the workspace is handed over; apply_in() finds the session on its own, which is why a
  // test can change the session folders between runs.
  vb::host_sync::ApplyResult apply(const Artifacts& artifacts) const {
    return ca::CoworkArtifactsSync::apply_in(workspace, artifacts);
  }
};

TEST(CoworkArtifactsVersion, IgnoresOrderAndFollowsIdVersionAndDigest) {
  const Artifacts ab{artifact("a"), artifact("b")};
  const std::string v = ca::emit::artifacts_version(ab);
  // Each artifact adds its id, version and digest text, each followed by a NUL, and a single byte
  // 1 closes the input: 4 + 64 + 5 + 64 + 2 = 139 bytes here. The lengths are passed because a
  // plain C string would stop at the first NUL. The literals are split before the digit 1 because
  // a backslash with 01 would be read as one octal escape.
  EXPECT_EQ(v, vb::hash::sha256_hex(std::string("a\0"
                                                "1\0",
                                                4) +
                                    std::string(64, 'a') +
                                    std::string("\0b\0"
                                                "1\0",
                                                5) +
                                    std::string(64, 'a') + std::string("\0\x01", 2)));
  EXPECT_EQ(ca::emit::artifacts_version({artifact("b"), artifact("a")}), v);
  EXPECT_NE(ca::emit::artifacts_version({artifact("a"), artifact("b", "1", "<p>", 'c')}), v);
  EXPECT_NE(ca::emit::artifacts_version({artifact("a"), artifact("b", "2")}), v);
  // Content is not part of the stamp: the digest stands for it.
  EXPECT_EQ(ca::emit::artifacts_version({artifact("a"), artifact("b", "1", "<h1>")}), v);
}

TEST(CoworkArtifactsStore, WritesPrivateFilesInManifestOrderAndSkipsWhenCurrent) {
  ArtifactHome h;
  const Artifacts artifacts{artifact("zeta"), artifact("alpha"), artifact("../x"), artifact("a/b"),
                            artifact(".hidden")};
  vb::obs::capture::Capture cap;
  ASSERT_THAT(h.apply(artifacts), IsOk());
  for (const char* f : {"version.json", "library.json", "staging/zeta.json", "staging/alpha.json"})
    EXPECT_EQ(mode_of(h.store / f), 0600u) << f;
  // All five ids stay as keys in the library, since a key is no file name; the order is the
  // manifest's, not the alphabet's.
  EXPECT_EQ(keys_of(h.store / "library.json"), (std::vector<std::string>{"zeta", "alpha", "../x", "a/b", ".hidden"}));
  // Ids that are not one safe path segment name no file anywhere.
  EXPECT_EQ(names_in(h.store / "staging"), (std::set<std::string>{"zeta.json", "alpha.json"}));
  EXPECT_EQ(names_in(h.workspace), (std::set<std::string>{"zeta.html", "alpha.html", "manifest.json"}));
  // This is where ../x would land if it were joined to the staging folder; the next line does the
  // same for a/b.
  EXPECT_FALSE(fs::exists(h.store / "x.json"));
  EXPECT_FALSE(fs::exists(h.store / "staging" / "a"));
  // The store and the workspace bundle check the ids separately, each with one message for ../x,
  // a/b and .hidden.
  EXPECT_EQ(cap.with_message("cowork artifacts: unsafe artifact id for staging filename; skipping").size(), 3u);
  EXPECT_EQ(cap.with_message("cowork artifacts: unsafe id; not staged in the workspace").size(), 3u);

  auto record = boost::json::parse(slurp(h.store / "staging" / "zeta.json")).as_object();
  std::vector<std::string> members;
  for (const auto& m : record) members.emplace_back(m.key());
  EXPECT_EQ(members,
            (std::vector<std::string>{"id", "name", "description", "version", "content", "isStarred", "mcpTools"}));
  EXPECT_EQ(record.at("content"), "<p>zeta");
  EXPECT_EQ(boost::json::parse(slurp(h.store / "version.json")).at("version").as_string(),
            ca::emit::artifacts_version(artifacts));
  EXPECT_EQ(slurp(h.workspace / "alpha.html"), "<p>alpha");
  // The store's files are private at 0600, while the workspace pages can be read by other users.
  EXPECT_EQ(mode_of(h.workspace / "alpha.html"), 0644u);
  EXPECT_EQ(mode_of(h.workspace / "manifest.json"), 0644u);
  auto stored = ca::sink::read_library_store(h.store);
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored.at("alpha").name, "Name alpha");

  // Another order of the same artifacts writes nothing.
  const auto library = stamp_of(h.store / "library.json");
  const auto page = stamp_of(h.workspace / "zeta.html");
  Artifacts reordered{artifacts[1], artifacts[0], artifacts[2], artifacts[3], artifacts[4]};
  vb::obs::capture::Capture again;
  ASSERT_THAT(h.apply(reordered), IsOk());
  EXPECT_EQ(again.with_message("cowork artifacts: up to date, skipping").size(), 1u);
  // The stamps were taken before the second run, so they show whether a file was written again,
  // which equal content alone would not.
  EXPECT_EQ(stamp_of(h.store / "library.json"), library);
  EXPECT_EQ(stamp_of(h.workspace / "zeta.html"), page);
}

TEST(CoworkArtifactsStore, DamagedOrStaleStoreFilesAreRewritten) {
  ArtifactHome h;
  const Artifacts artifacts{artifact("a"), artifact("b")};
  ASSERT_THAT(h.apply(artifacts), IsOk());

  // The stamp still matches, but the library is gone: the whole store is rewritten.
  fs::remove(h.store / "library.json");
  // version.json is left in place, so a check of the stamp alone would skip this run.
  fs::remove(h.store / "staging" / "b.json");
  ASSERT_THAT(h.apply(artifacts), IsOk());
  EXPECT_EQ(keys_of(h.store / "library.json"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::exists(h.store / "staging" / "b.json"));

  // A record the manifest dropped is not current; the rewrite drops and names it.
  spit(h.store / "library.json", R"({"a":{"name":"A"},"b":{"name":"B"},"old":{"name":"Old"}})");
  // The dropped record is planted both in the library and as a staged file, because each is
  // removed and reported separately.
  spit(h.store / "staging" / "old.json", "{}");
  vb::obs::capture::Capture cap;
  ASSERT_THAT(h.apply(artifacts), IsOk());
  EXPECT_EQ(keys_of(h.store / "library.json"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(fs::exists(h.store / "staging" / "old.json"));
  auto dropped = cap.with_message("cowork artifacts: dropping records the manifest no longer carries");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("removed"), "old");
  EXPECT_EQ(cap.with_message("cowork artifacts: removed staged record the manifest no longer carries").size(), 1u);

  // A library that is no JSON object reads as empty.
  spit(h.store / "library.json", "[1]");
  EXPECT_TRUE(ca::sink::read_library_store(h.store).empty());
}

// A store or staging folder replaced by a link to somewhere outside the
// session is never written (nor read) through: the run fails and the folder
// the link names stays as it was; the clear removes the link only.
TEST(CoworkArtifactsStore, ALinkInPlaceOfTheStoreIsNeverFollowed) {
  // First the store itself is the link, then only the staging folder inside a real store.
  for (const std::string linked : {"", "staging"}) {
    SCOPED_TRACE(linked.empty() ? "store" : linked);
    ArtifactHome h;
    const fs::path outside = h.home.dir.path() / "elsewhere";
    fs::create_directories(outside);
    spit(outside / "version.json", R"({"version":"planted"})");
    if (linked.empty()) {
      fs::create_directory_symlink(outside, h.store);
    } else {
      fs::create_directories(h.store);
      fs::create_directory_symlink(outside, h.store / linked);
    }
    EXPECT_TRUE(ca::sink::read_library_store(h.store).empty());
    const auto applied = h.apply({artifact("a"), artifact("b")});
    ASSERT_FALSE(applied);
    // This is the system's text for ELOOP, the error an open that refuses links gives when it
    // meets one.
    EXPECT_NE(applied.error().message().find("Too many levels of symbolic links"), std::string::npos)
        << applied.error().message();
    // The list of names shows that nothing was added outside, and the next line that the file
    // already there was not changed.
    EXPECT_EQ(names_in(outside), std::set<std::string>{"version.json"});
    EXPECT_EQ(slurp(outside / "version.json"), R"({"version":"planted"})");

    ASSERT_THAT(ca::CoworkArtifactsSync::clear_in(h.workspace), IsOk());
    // symlink_status() looks at the link itself; a plain exists() on the path would follow it and
    // report on the folder outside.
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.store)));
    EXPECT_EQ(names_in(outside), std::set<std::string>{"version.json"});
  }
}

// What a killed write of the store left is removed by the next run, and
// nothing else of the store's folder.
TEST(CoworkArtifactsStore, StaleTemporariesOfKilledWritesAreRemoved) {
  ArtifactHome h;
  const Artifacts first{artifact("a")};
  ASSERT_THAT(h.apply(first), IsOk());
  std::vector<fs::path> stale;
  // The second run writes staging/b.json for the first time, so a leftover has to be found even
  // where its target does not exist yet.
  for (const char* rel : {"library.json", "version.json", "staging/b.json"}) {
    const fs::path target = h.store / rel;
    // The leftover sits beside its target, under a name built by name_for() with the process id of
    // an ended process.
    stale.push_back(target.parent_path() /
                    vb::fsutil::temp_names::name_for(target.filename().string(), ended_pid(), "0123456789ab"));
    spit(stale.back(), "half");
  }
  // This name was not built by name_for(), so the cleanup has to leave the file alone.
  spit(h.store / "notes.tmp", "the user's");
  // Adding b changes the artifacts version, so this run is not skipped as up to date.
  ASSERT_THAT(h.apply({artifact("a"), artifact("b")}), IsOk());
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(names_in(h.store), (std::set<std::string>{"library.json", "notes.tmp", "staging", "version.json"}));
  EXPECT_EQ(names_in(h.store / "staging"), (std::set<std::string>{"a.json", "b.json"}));
}

TEST(CoworkArtifactsBundle, FollowsVersionAndContentDigest) {
  ArtifactHome h;
  ASSERT_THAT(h.apply({artifact("a"), artifact("b")}), IsOk());
  const auto b_page = stamp_of(h.workspace / "b.html");

  // A new version is staged; the untouched artifact's page is rewritten with it.
  ASSERT_THAT(h.apply({artifact("a", "2", "<h1>"), artifact("b")}), IsOk());
  // The digest is still the same here, so the new version alone was enough to bring the new
  // content in.
  EXPECT_EQ(slurp(h.workspace / "a.html"), "<h1>a");
  auto index = boost::json::parse(slurp(h.workspace / "manifest.json"));
  EXPECT_EQ(index.at("artifacts").at(0).at("version"), "2");

  // New content with a new digest under the same version reaches the page too.
  ASSERT_THAT(h.apply({artifact("a", "2", "<h2>", 'd'), artifact("b")}), IsOk());
  EXPECT_EQ(slurp(h.workspace / "a.html"), "<h2>a");
  // The stamp dates from the first run, so this holds if either of the two later runs rewrote the
  // page.
  EXPECT_NE(stamp_of(h.workspace / "b.html"), b_page);

  // A dropped artifact's page goes.
  ASSERT_THAT(h.apply({artifact("b")}), IsOk());
  EXPECT_EQ(names_in(h.workspace), (std::set<std::string>{"b.html", "manifest.json"}));
}

TEST(CoworkArtifactsBundle, EmptySetPreservesStoreAndBundle) {
  ArtifactHome h;
  ASSERT_THAT(h.apply({artifact("a")}), IsOk());
  const auto library = slurp(h.store / "library.json");
  vb::obs::capture::Capture cap;
  // An empty set succeeds but changes nothing, so a gateway that sends none by mistake does not
  // wipe the artifacts; removing them takes clear_in().
  ASSERT_THAT(h.apply({}), IsOk());
  EXPECT_EQ(slurp(h.store / "library.json"), library);
  EXPECT_TRUE(fs::exists(h.store / "staging" / "a.json"));
  EXPECT_TRUE(fs::exists(h.workspace / "a.html"));
  auto store_kept = cap.with_message(
      "cowork artifacts: enabled host sent an empty artifact set \u2014 preserving existing store (not clearing); "
      "check gateway marketplace scoping/gating");
  // The store and the bundle each give their own message: this one names the store's folder, the
  // other concerns the workspace.
  ASSERT_EQ(store_kept.size(), 1u);
  EXPECT_EQ(store_kept[0].level, vb::obs::Level::Warn);
  EXPECT_EQ(store_kept[0].field("target_dir"), h.store.string());
  EXPECT_EQ(cap.with_message("cowork artifacts: enabled host sent an empty artifact set \u2014 preserving staged "
                             "workspace bundle (not clearing); check gateway marketplace scoping/gating")
                .size(),
            1u);
}

TEST(CoworkArtifactsWriter, WithoutSessionOnlyTheBundleAndClearRemovesBoth) {
  ArtifactHome h;
  ASSERT_THAT(h.apply({artifact("a")}), IsOk());
  ASSERT_THAT(ca::CoworkArtifactsSync::clear_in(h.workspace), IsOk());
  // The clear takes the whole workspace folder, but in the session only the store; the
  // neighbouring cowork_plugins folder stays.
  EXPECT_FALSE(fs::exists(h.workspace));
  EXPECT_FALSE(fs::exists(h.store));
  EXPECT_TRUE(fs::exists(h.session / "cowork_plugins"));

  fs::remove_all(h.session);
  // A missing session is no error, unlike the two competing ones below: the run writes the bundle
  // and leaves the store out.
  ASSERT_THAT(h.apply({artifact("a")}), IsOk());
  EXPECT_TRUE(fs::exists(h.workspace / "a.html"));

  // Two sessions and no way to choose: the store is not written anywhere.
  const fs::path sessions = h.session.parent_path();
  fs::create_directories(sessions / "s1" / "cowork_plugins");
  fs::create_directories(sessions / "s2" / "cowork_plugins");
  auto ambiguous = h.apply({artifact("a")});
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(
      ambiguous.error().message().starts_with("io error in resolve the Cowork session directory: several Cowork"))
      << ambiguous.error().message();
  EXPECT_FALSE(fs::exists(sessions / "s1" / "cowork_artifacts"));
}

}  // namespace
