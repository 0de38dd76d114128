/*
 * Checks the gate a decoded manifest passes before it is applied: clock skew, replay against the
 * last sync and the stored envelope, and a gateway that changed meanwhile. The fixture plants
 * those two state files in a temporary folder, and run calls accept with a fixed clock, so results
 * do not depend on the time of day. Accept returns the previous sync record on success and a typed
 * error with its own exit code on refusal. Further tests cover the files themselves: accept leaves
 * them alone, and the persist step writes an envelope that reads back.
 */
#include <veltranquist_bridge/sync/acceptance.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/sync/error/apply_failed.hpp>
#include <veltranquist_bridge/sync/replay.hpp>
#include <veltranquist_json/codec.hpp>

namespace {

namespace fs = std::filesystem;
namespace acc = veltranquist_bridge::sync::acceptance;
namespace replay = veltranquist_bridge::sync::replay;
namespace err = veltranquist_bridge::sync::error;
using veltranquist_bridge::sync::SyncError;
using veltranquist_models::bridge::manifest::SignedManifest;
using Mode = acc::ReuseMode;

constexpr const char* kGateway = "https://gw.example.test";

// 2026-01-01T00:00:00Z
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));

// Version n names the instant n minutes after the reference time.
std::string version_text(int n) {
  // Version 65 gives 2026-01-01T01:05:00Z-0000abcd. The fixed width makes text order match number
  // order, which holds for 0 to 1439, the minutes of one day.
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-01-01T%02d:%02d:00Z-0000abcd", n / 60, n % 60);
  return buf;
}

// issued_at stays the same for all versions, so a test varies just the two things the gate looks
// at here: the version and not_before.
std::string manifest_json(int version, const std::string& not_before = "2026-01-01T00:00:00Z") {
  return R"({"manifest_version":")" + version_text(version) + R"(","issued_at":"2026-01-01T00:00:00Z","not_before":")" +
         not_before + R"(","user_id":"user-1","plugins":[],"managed_mcp_servers":[],"revocations":[]})";
}

SignedManifest manifest(int version, const std::string& not_before = "2026-01-01T00:00:00Z") {
  auto m = veltranquist_json::from_str<SignedManifest>(manifest_json(version, not_before));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return *m;
}

// Keeps one metadata folder per test and builds a fresh environment for each run. A test sets the
// state files and the superseded_ flag first, then calls run.
class AcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test processes running at the same time, and the counter separates
    // tests within one process.
    dir_ = fs::temp_directory_path() /
           ("vq-accept-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole file. The stream is a temporary, so it is closed at the end of the
  // statement and the text is on disk before accept reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  void last_sync(const std::string& gateway, int version) {
    write("last-sync.json", R"({"gateway":")" + gateway + R"(","manifest_version":")" + version_text(version) +
                                R"(","installed_plugins":[],"auto_update":"staged"})");
  }

  // Writes through the library's own writer, with the full manifest text as payload, because
  // accept has to decode that payload to learn the stored version.
  void stored_envelope(const std::string& gateway, int version) {
    veltranquist_bridge::mcp_registry::EnvelopeFragment f{
        *veltranquist_identifiers::ValidatedUrl::try_new(gateway),
        {manifest_json(version), veltranquist_models::bridge::ids::ManifestSignature("c2ln")},
        std::string("\"etag-1\"")};
    ASSERT_TRUE(veltranquist_bridge::mcp_registry::write_envelope(dir_, f).has_value());
  }

  acc::AcceptEnv env() {
    return acc::AcceptEnv{dir_, kNow,
                          [this](const std::string& g) -> std::expected<void, SyncError> {
                            // Counted before the answer is chosen, so a test can tell whether
                            // accept came as far as asking about the gateway.
                            ++superseded_checks_;
                            if (superseded_)
                              return std::unexpected(SyncError(err::Superseded{g, "https://other.test"}));
                            return {};
                          },
                          veltranquist_bridge::brand::kLibraryVersion};
  }

  std::expected<veltranquist_bridge::last_sync::LastSyncState, SyncError> run(const SignedManifest& m, bool force,
                                                                              Mode mode) {
    return acc::accept(m, kGateway, force, mode, env());
  }

  fs::path dir_;
  bool superseded_ = false;
  int superseded_checks_ = 0;
};

TEST(ManifestSkew, WindowIsFiveMinutesEitherWayBoundsIncluded) {
  struct Case {
    const char* not_before;
    bool ok;
  } cases[] = {
      {"2026-01-01T00:05:00Z", true},  {"2025-12-31T23:55:00Z", true},      {"2026-01-01T00:05:01Z", false},
      {"2025-12-31T23:54:59Z", false}, {"2026-01-01T00:05:00.001Z", false}, {"2025-12-31T23:54:59.999Z", false},
      {"2026-01-01T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    auto m = manifest(1, c.not_before);
    auto r = replay::check_skew(m.not_before, replay::to_instant(kNow));
    EXPECT_EQ(r.has_value(), c.ok) << c.not_before;
    if (!r) {
      auto* skew = r.error().get<err::ManifestSkew>();
      ASSERT_NE(skew, nullptr);
      EXPECT_EQ(skew->now, "2026-01-01T00:00:00Z");
      EXPECT_EQ(r.error().exit_code(), 7);
    }
  }
}

TEST(ManifestReplay, OnlyStrictlyNewerVersionsPass) {
  veltranquist_bridge::last_sync::LastSyncState none;
  // A state without a version has nothing to compare with, so even version 0 passes.
  EXPECT_TRUE(replay::check_replay(none, manifest(0)).has_value());

  veltranquist_bridge::last_sync::LastSyncState prev;
  prev.manifest_version = manifest(5).manifest_version;
  EXPECT_TRUE(replay::check_replay(prev, manifest(6)).has_value());
  // The equal version is refused as well as the older one. The error carries both versions, so the
  // user can see which one was held against which.
  for (int v : {5, 4}) {
    auto r = replay::check_replay(prev, manifest(v));
    ASSERT_FALSE(r.has_value()) << v;
    auto* rep = r.error().get<err::ReplayedManifest>();
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->last, version_text(5));
    EXPECT_EQ(rep->incoming, version_text(v));
    EXPECT_EQ(r.error().exit_code(), 6);
  }
}

// A manifest fetched by a sync must be newer and within the time window. A refresh may see the
// same version again but still checks the window. A reused stored manifest may be equal and
// outside the window. Force lifts both checks.
TEST_F(AcceptTest, ReplayAndSkewByReuseMode) {
  struct Case {
    const char* what;
    int previous;  // -1: no record
    int incoming;
    const char* not_before;
    Mode mode;
    bool force;
    bool ok;
  } cases[] = {
      {"newer, full fetch", 5, 6, "2026-01-01T00:00:00Z", Mode::SyncFetched, false, true},
      {"equal, sync run", 5, 5, "2026-01-01T00:00:00Z", Mode::SyncFetched, false, false},
      {"equal, registry refresh", 5, 5, "2026-01-01T00:00:00Z", Mode::RefreshFetched, false, true},
      {"older, registry refresh", 5, 4, "2026-01-01T00:00:00Z", Mode::RefreshFetched, false, false},
      {"equal, reused an hour old", 5, 5, "2025-12-31T23:00:00Z", Mode::StoredReused, false, true},
      {"skewed, full fetch", 5, 6, "2025-12-31T23:00:00Z", Mode::SyncFetched, false, false},
      {"skewed, refresh", 5, 6, "2026-01-01T01:00:00Z", Mode::RefreshFetched, false, false},
      {"first sync, any version", -1, 0, "2026-01-01T00:00:00Z", Mode::SyncFetched, false, true},
      {"forced old and skewed", 5, 1, "2025-12-31T20:00:00Z", Mode::SyncFetched, true, true},
  };
  for (const auto& c : cases) {
    // Each case starts without a record, so the case marked -1 really runs as a first sync and no
    // version carries over from the case before.
    fs::remove(dir_ / "last-sync.json");
    if (c.previous >= 0) last_sync(kGateway, c.previous);
    auto r = run(manifest(c.incoming, c.not_before), c.force, c.mode);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error().message());
  }
}

TEST_F(AcceptTest, ReturnsThePreviousRecordOfThisGatewayOnly) {
  // The explicit default port and the trailing slash still name the same gateway; a comparison of
  // the raw texts would lose the record and with it the replay guard.
  last_sync(std::string(kGateway) + ":443/", 5);
  auto r = run(manifest(6), false, Mode::SyncFetched);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->manifest_version.has_value());
  EXPECT_EQ(r->manifest_version->as_str(), version_text(5));

  // The whole record comes back: the outcome record of a partial run keeps its
  // delivered policy.
  write("last-sync.json",
        R"({"gateway":"https://gw.example.test","manifest_version":")" + version_text(5) +
            R"(","enabled_hosts":["codex-cli","opencode-cli"],"auto_update":"disabled","skill_count":3})");
  r = run(manifest(6), false, Mode::SyncFetched);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->enabled_hosts, (std::vector<veltranquist_models::bridge::host::HostKind>{
                                  veltranquist_models::bridge::host::HostKind::CodexCli,
                                  veltranquist_models::bridge::host::HostKind::OpenCodeCli}));
  EXPECT_EQ(r->auto_update, veltranquist_models::bridge::update_policy::AutoUpdatePolicy::Disabled);
  EXPECT_EQ(r->skill_count, 3u);

  // Another gateway's record is no replay state for this one.
  last_sync("https://elsewhere.test", 50);
  r = run(manifest(6), false, Mode::SyncFetched);
  ASSERT_TRUE(r.has_value());
  // Version 50 would have refused version 6 if it had counted. The run passes and returns an empty
  // record instead.
  EXPECT_FALSE(r->manifest_version.has_value());
}

// The stored envelope can be ahead of the last sync, so the higher of the two has to count.
TEST_F(AcceptTest, StoredEnvelopeOfSameGatewayGuardsAgainstOlderVersions) {
  last_sync(kGateway, 10);
  stored_envelope(kGateway, 12);
  // Version 11 is newer than the synced 10 but older than the stored 12. It is refused, and the
  // error names 12 as the last version.
  auto r = run(manifest(11), false, Mode::SyncFetched);
  ASSERT_FALSE(r.has_value());
  auto* rep = r.error().get<err::ReplayedManifest>();
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->incoming, version_text(11));
  EXPECT_EQ(rep->last, version_text(12));

  // Against the stored version 12 the modes act as they do against the record: an equal version
  // passes in a refresh, and force lets the older 11 through.
  EXPECT_TRUE(run(manifest(12), false, Mode::RefreshFetched).has_value());
  EXPECT_TRUE(run(manifest(11), true, Mode::SyncFetched).has_value());

  // Another gateway's envelope is not consulted.
  stored_envelope("https://elsewhere.test", 99);
  // Version 11 passes because it is above the record's 10 and the 99 belongs to another gateway.
  EXPECT_TRUE(run(manifest(11), false, Mode::SyncFetched).has_value());
}

TEST_F(AcceptTest, BrokenStoredEnvelopeFailsTheStep) {
  write("manifest-envelope.json", "{\"gateway\":");
  // With no last-sync record, the broken envelope is the one thing that can stop this run. It must
  // not be taken as absent, since that would drop the replay guard.
  auto r = run(manifest(1), false, Mode::SyncFetched);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get<err::ApplyFailed>(), nullptr) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("sync apply failed: io error in read accepted manifest envelope: parse "))
      << r.error().message();

  // A payload that does not decode is a manifest the bridge cannot read.
  write("manifest-envelope.json",
        R"({"gateway":"https://gw.example.test","envelope":{"payload":"{\"x\":1}","signature":"s"}})");
  // The envelope itself parses this time; its payload is JSON held in a string and lacks the
  // manifest's fields, so the error has another exit code.
  r = run(manifest(1), false, Mode::SyncFetched);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().exit_code(), 11) << r.error().message();
}

TEST_F(AcceptTest, ForceReplayStillRefusesCorruptStateAndChangedGateway) {
  write("last-sync.json", "{not json");
  // Force skips the comparison of versions, not the reading of the record: a record that cannot be
  // read is refused either way.
  for (bool force : {false, true}) {
    auto r = run(manifest(1), force, Mode::SyncFetched);
    ASSERT_FALSE(r.has_value());
    auto* corrupt = r.error().get<err::ReplayStateCorrupt>();
    ASSERT_NE(corrupt, nullptr);
    EXPECT_NE(corrupt->error.text.find("parse replay state "), std::string::npos) << corrupt->error.text;
    EXPECT_EQ(r.error().exit_code(), 9);
  }
  // The corrupt record would otherwise end the next runs before they reach the gateway check.
  fs::remove(dir_ / "last-sync.json");

  superseded_ = true;
  for (bool force : {false, true}) {
    auto r = run(manifest(1), force, Mode::SyncFetched);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().exit_code(), 13);
  }
  // Four runs but two checks: those with the corrupt record failed before asking about the
  // gateway.
  EXPECT_EQ(superseded_checks_, 2);
}

TEST_F(AcceptTest, RecordTheLastSyncReaderRefusesIsCorruptReplayState) {
  // Left without its closing brace; each case adds one field and the brace, so the rest of the
  // record is valid and that field alone causes the refusal.
  const std::string head = R"({"gateway":"https://gw.example.test","manifest_version":")" + version_text(5) + "\"";
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"unknown host id", head + R"(,"enabled_hosts":["claude-code","vim"]})"},
      {"repeated key", head + R"(,"skill_count":1,"skill_count":2})"},
      {"null count", head + R"(,"rule_count":null})"},
      {"null list", head + R"(,"installed_plugins":null})"},
      {"unknown update policy", head + R"(,"auto_update":"sometimes"})"},
  };
  for (const auto& c : cases) {
    write("last-sync.json", c.text);
    for (bool force : {false, true}) {
      // Version 6 is newer than the record's 5, so a reader that let the field pass would accept
      // this manifest and fail the test.
      auto r = run(manifest(6), force, Mode::SyncFetched);
      ASSERT_FALSE(r.has_value()) << c.what;
      auto* corrupt = r.error().get<err::ReplayStateCorrupt>();
      ASSERT_NE(corrupt, nullptr) << c.what << ": " << r.error().message();
      EXPECT_NE(corrupt->error.text.find("parse replay state "), std::string::npos) << corrupt->error.text;
      EXPECT_EQ(r.error().exit_code(), 9) << c.what;
    }
  }
}

// Accepting a manifest must not record it. If it did, a sync that failed later would find its own
// manifest already counted as applied and refuse it on the next try.
TEST_F(AcceptTest, LeavesStateFilesAsTheyAre) {
  last_sync(kGateway, 5);
  stored_envelope(kGateway, 5);
  auto before_sync = fs::last_write_time(dir_ / "last-sync.json");
  std::ifstream in(dir_ / "manifest-envelope.json");
  std::string envelope((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(run(manifest(6), false, Mode::SyncFetched).has_value());
  // The timestamp can also show a rewrite with the same bytes, which comparing the text, as done
  // for the envelope below, would miss.
  EXPECT_EQ(fs::last_write_time(dir_ / "last-sync.json"), before_sync);
  std::ifstream again(dir_ / "manifest-envelope.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), envelope);
}

TEST_F(AcceptTest, UnresolvableMetadataFolder) {
  auto e = env();
  // Without a folder the earlier state cannot be looked up. This has to be an error, not a first
  // sync, or the replay check would be skipped.
  e.metadata_dir.reset();
  auto r = acc::accept(manifest(1), kGateway, false, Mode::SyncFetched, e);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get<err::PathUnresolvable>(), nullptr);
}

TEST_F(AcceptTest, PersistedEnvelopeReadsBack) {
  veltranquist_models::bridge::manifest::SignedManifestEnvelope envelope{
      manifest_json(3), veltranquist_models::bridge::ids::ManifestSignature("c2ln")};
  // This folder does not exist yet, so the persist step has to create it.
  auto sub = dir_ / "meta";
  ASSERT_TRUE(veltranquist_bridge::sync::persist_envelope_in(sub, kGateway, envelope, std::nullopt).has_value());
  // The mask keeps the nine permission bits; 0600 means that the owner alone can read or write the
  // envelope.
  EXPECT_EQ(fs::status(sub / "manifest-envelope.json").permissions() & fs::perms::all, fs::perms(0600));
  auto back = veltranquist_bridge::mcp_registry::read_envelope_in(sub);
  ASSERT_TRUE(back.has_value());
  // There are two layers: the outer one says whether reading worked, the inner one whether an
  // envelope was there.
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->envelope.payload, envelope.payload);
  // A missing etag has to come back as missing, not as an empty text.
  EXPECT_FALSE((*back)->etag.has_value());

  // With no folder to write to, persisting reports a failure instead of quietly skipping the
  // write.
  EXPECT_FALSE(veltranquist_bridge::sync::persist_envelope_in(std::nullopt, kGateway, envelope, "e").has_value());
}

}  // namespace
