// The drive's sync cycle end to end against the test gateway's document
// store: first pull of the manifest, changes pulled by cursor, local edits
// committed against their base, conflicts kept beside the head, merges, and
// the store being off.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/drive/conflict.hpp>
#include <veltranquist_bridge/drive/pull.hpp>
#include <veltranquist_bridge/drive/run.hpp>
#include <veltranquist_bridge/drive/scan.hpp>
#include <veltranquist_bridge/fsutil/lock.hpp>
#include <veltranquist_bridge/fsutil/temp_names.hpp>
#include <veltranquist_bridge/runtime/mutex.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_bridge_testing/process/kill_points.hpp>

#include <vq_test_gateway/drive_store.hpp>

#include "drive_test_support.hpp"
#include "loop_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace run = veltranquist_bridge::drive::run;
namespace pull = veltranquist_bridge::drive::pull;
namespace kp = veltranquist_bridge::testing::kill_points;
using namespace veltranquist_bridge::drive_test;
using vb::drive::DriveContext;
using vb::drive::DriveError;
using vb::drive::DriveHandle;
using vb::drive::DriveState;
using vb::loop_test::LoopHarness;
using vb::obs::capture::Capture;
using vb::testing::HoldsError;
using vb::testing::IsOk;
using vq_test_gateway::drive::DriveStore;

// The store, a Drive folder and the context a cycle runs with.
struct CycleFixture {
  LoopHarness h;
  DriveStore store{h.gateway};
  TempDrive d;
  std::shared_ptr<DriveHandle> handle = DriveHandle::create();

  DriveContext ctx() const {
    return DriveContext{vb::drive::DriveClient(h.gateway.origin(), *h.client),         "bearer-1",   d.root,
                        *veltranquist_identifiers::DriveDeviceId::try_new("device-1"), "studio-mac", handle};
  }
  vb::drive::DriveResult<run::CycleReport> cycle() {
    return h.run([](DriveContext c) -> vb::runtime::Task<vb::drive::DriveResult<run::CycleReport>> {
      co_return co_await run::sync_once(c);
    }(ctx()));
  }
  vb::drive::DriveResult<bool> ensure() {
    return h.run([](DriveContext c) -> vb::runtime::Task<vb::drive::DriveResult<bool>> {
      co_return co_await run::ensure_enabled(c);
    }(ctx()));
  }
  // The pull step alone, on the state it is given (which it saves as a cycle's pull does).
  vb::drive::DriveResult<pull::PullTally> pull(DriveState& state) {
    return h.run([](DriveContext c, DriveState& s) -> vb::runtime::Task<vb::drive::DriveResult<pull::PullTally>> {
      co_return co_await pull::pull_changes(c, s);
    }(ctx(), state));
  }
  DriveState state() const { return *DriveState::load(d.root.state_path()); }
  // The next change feed answers nothing new, as though the pull came before a change.
  void quiet_feed() {
    h.gateway.once("GET", "/v1/bridge/drive/changes",
                   vq_test_gateway::Reply::text(200, R"({"changes":[],"next_cursor":"c1"})", "application/json"));
  }
  boost::json::object meta(std::size_t i) const { return boost::json::parse(store.commits().at(i).meta).as_object(); }
};

TEST(DriveCycle, FirstCyclePullsTheManifestAndRecordsEveryDocument) {
  CycleFixture f;
  const auto plan = f.store.put("notes/plan.md", "plan v1");
  f.store.put("b.txt", "bee");
  Capture logs;
  ASSERT_THAT(f.ensure(), vb::testing::IsOkAnd(true));
  EXPECT_TRUE(fs::is_directory(f.d.root.dir));
  EXPECT_EQ(logs.with_message("drive folder created").size(), 1u);
  f.d.put("b.txt", "bee");  // already holds the head: adopted, not downloaded
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->pulled, 2u);
  EXPECT_EQ(report->committed, 0u);
  EXPECT_EQ(report->pending, 0u);
  EXPECT_EQ(TempDrive::read(f.d.path("notes/plan.md")), "plan v1");
  EXPECT_EQ(f.h.requests_under("/v1/bridge/drive/blob/"), 1u);
  const auto state = f.state();
  EXPECT_EQ(state.cursor, "c2");
  ASSERT_EQ(state.entries.size(), 2u);
  EXPECT_EQ(state.entries.at("notes/plan.md").revision_id.as_str(), plan.revision);
  EXPECT_EQ(state.entries.at("notes/plan.md").document_id->as_str(), plan.id);

  const auto status = f.handle->snapshot();
  EXPECT_TRUE(status->server_enabled);
  EXPECT_EQ(status->root, f.d.root.dir);
  EXPECT_TRUE(status->synced_at.has_value());
  EXPECT_FALSE(status->last_error.has_value());
}

// A folder synced with one gateway's store, after a sign-in to another: its
// documents, revisions and cursor stay out of the other store.
TEST(DriveCycle, AFolderOfAnotherGatewaysStoreIsNotSyncedWithThisOne) {
  CycleFixture f;
  f.store.put("b.txt", "bee");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  const auto identity = vb::config::trust::GatewayIdentity::parse(f.h.gateway.origin());
  ASSERT_TRUE(identity);
  EXPECT_EQ(f.state().gateway, identity->as_str()) << "the first cycle records the store it syncs with";

  auto state = f.state();
  state.gateway = "https://other-gateway.example";
  ASSERT_THAT(state.save(f.d.root.state_path()), IsOk());
  f.d.put("b.txt", "bee, edited for the other organisation");
  f.d.put("theirs.md", "written for the other organisation");
  f.h.gateway.reset_counters();
  auto report = f.cycle();
  ASSERT_THAT(report, HoldsError<DriveError::ForeignFolder>());
  EXPECT_EQ(report.error().message(),
            "the Drive folder holds the documents of https://other-gateway.example; it is "
            "not synced with " +
                identity->as_str() + " — move it aside to sync this account's documents");
  EXPECT_TRUE(f.h.gateway.requests().empty());
  EXPECT_TRUE(f.store.commits().empty());
  EXPECT_EQ(f.state(), state);
}

TEST(DriveCycle, EnsureEnabledFollowsTheStore) {
  {
    CycleFixture f;  // a store with no documents: no folder, no status change
    EXPECT_THAT(f.ensure(), vb::testing::IsOkAnd(false));
    EXPECT_FALSE(fs::exists(f.d.root.dir));
    EXPECT_EQ(*f.handle->snapshot(), vb::drive::DriveStatus{});
  }
  {
    CycleFixture f;  // a store that is off: the drive is marked off, no error
    f.store.set_disabled(true);
    f.handle->mark_server_enabled("/x");
    EXPECT_THAT(f.ensure(), vb::testing::IsOkAnd(false));
    EXPECT_FALSE(f.handle->snapshot()->server_enabled);
  }
  {
    CycleFixture f;  // a folder that exists asks nothing
    fs::create_directories(f.d.root.dir);
    EXPECT_THAT(f.ensure(), vb::testing::IsOkAnd(true));
    EXPECT_TRUE(f.h.gateway.requests().empty());
  }
}

TEST(DriveCycle, RemoteRevisionIsPulledIntoTheFolder) {
  CycleFixture f;
  f.store.put("notes/plan.md", "plan v1");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());

  const auto v2 = f.store.put("notes/plan.md", "plan v2, from elsewhere");
  f.h.gateway.reset_counters();
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->pulled, 1u);
  EXPECT_TRUE(report->conflicts.empty());
  EXPECT_EQ(TempDrive::read(f.d.path("notes/plan.md")), "plan v2, from elsewhere");
  EXPECT_EQ(f.state().entries.at("notes/plan.md").revision_id.as_str(), v2.revision);
  EXPECT_EQ(f.state().cursor, "c2");
  // The feed was asked after the stored cursor; nothing was committed back.
  EXPECT_EQ(f.h.requests_under("/v1/bridge/drive/changes?since=c1"), 1u);
  EXPECT_TRUE(f.store.commits().empty());

  // A quiet cycle downloads and commits nothing, and removes what a crashed
  // download left behind.
  const auto abandoned = f.d.root.dir / ".drive-download-00000000000000000000000000000000.part";
  std::ofstream(abandoned) << "half a blob";
  const timespec old[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0}, {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, abandoned.c_str(), old, 0), 0);
  f.h.gateway.reset_counters();
  report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(*report, run::CycleReport{});
  EXPECT_EQ(f.h.requests_under("/v1/bridge/drive/blob/"), 0u);
  EXPECT_FALSE(fs::exists(abandoned));
}

// A state save killed before its rename leaves its temporary in the Drive
// folder; the next cycle removes it, but never one whose writer still runs.
TEST(DriveCycle, ACycleRemovesTheTemporaryOfAKilledStateSave) {
  CycleFixture f;
  f.store.put("a.md", "a");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  const auto state = f.d.root.state_path();
  const auto stem = vb::fsutil::temp_names::stem_of(state.filename().string());
  const auto stale = f.d.root.dir / vb::fsutil::temp_names::name_for(stem, kp::ended_pid(), "0123456789ab");
  const auto live = f.d.root.dir / vb::fsutil::temp_names::name_for(stem, ::getppid(), "0123456789ab");
  for (const auto& p : {stale, live}) std::ofstream(p) << R"({"entries": {}})";
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
}

TEST(DriveCycle, LocalEditsAreCommittedAgainstTheirBase) {
  CycleFixture f;
  const auto plan = f.store.put("notes/plan.md", "plan v1");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());

  f.d.put("notes/plan.md", "plan v1, edited here");
  f.d.put("new.md", "brand new");
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->committed, 2u);
  EXPECT_EQ(report->pending, 0u);
  ASSERT_EQ(f.store.commits().size(), 2u);

  // In path order: new.md first, as a new document.
  const auto fresh = f.meta(0);
  EXPECT_EQ(fresh.size(), 4u);
  EXPECT_FALSE(fresh.contains("document_id"));
  EXPECT_FALSE(fresh.contains("base_revision"));
  EXPECT_EQ(fresh.at("device_id").as_string(), "device-1");
  EXPECT_FALSE(f.store.commits()[0].if_match.has_value());

  const auto edited = f.meta(1);
  EXPECT_EQ(edited.at("document_id").as_string(), plan.id);
  EXPECT_EQ(edited.at("base_revision").as_string(), plan.revision);
  EXPECT_EQ(f.store.commits()[1].if_match, "\"" + plan.revision + "\"");
  EXPECT_EQ(f.store.at("notes/plan.md")->content, "plan v1, edited here");

  // The new file's record has the revision but no document id until the feed
  // names it; its next edit goes with a base revision only.
  auto state = f.state();
  EXPECT_EQ(state.entries.at("notes/plan.md").revision_id.as_str(), f.store.at("notes/plan.md")->revision);
  EXPECT_FALSE(state.entries.at("new.md").document_id.has_value());

  // The next cycle pulls the two revisions back without a download of either.
  f.h.gateway.reset_counters();
  report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->committed, 0u);
  EXPECT_EQ(f.h.requests_under("/v1/bridge/drive/blob/"), 0u);
  EXPECT_EQ(f.state().entries.at("new.md").document_id->as_str(), f.store.at("new.md")->id);
}

TEST(DriveCycle, AFileWrittenWhileItIsReadIsNeverCommittedHalfWritten) {
  CycleFixture f;
  using Word = std::uint64_t;
  constexpr std::size_t kWords = 1u << 20;
  constexpr std::size_t kSize = kWords * sizeof(Word);
  const auto local = f.d.put("big.txt", std::string(kSize, '\0'));
  // Rewrites the file in place without pause, each pass in one write of words
  // that hold the pass's number. A read that overlaps a pass sees the pass's
  // words over the rest of the one before. A pass the writer is stopped in
  // leaves such a mix at rest, and a mix at rest is rightly committed: the
  // writer notes which passes it was stopped or slowed in.
  struct Pass {
    Word number;
    std::chrono::nanoseconds took;
    bool switched;
  };
  std::vector<Pass> passes;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const int fd = ::open(local.c_str(), O_WRONLY | O_CLOEXEC);
    std::vector<Word> words(kWords);
    for (Word pass = 1; !stop; ++pass) {
      std::fill(words.begin(), words.end(), pass);
      rusage before{}, after{};
      ::getrusage(RUSAGE_THREAD, &before);
      const auto began = std::chrono::steady_clock::now();
      const bool wrote = ::pwrite(fd, words.data(), kSize, 0) == static_cast<ssize_t>(kSize);
      const auto took = std::chrono::steady_clock::now() - began;
      ::getrusage(RUSAGE_THREAD, &after);
      passes.push_back(Pass{pass, took, after.ru_nvcsw != before.ru_nvcsw || after.ru_nivcsw != before.ru_nivcsw});
      if (!wrote) break;
    }
    ::close(fd);
  });
  for (int i = 0; i < 5; ++i) EXPECT_THAT(f.cycle(), IsOk());
  stop = true;
  writer.join();
  ASSERT_THAT(f.cycle(), IsOk());

  ASSERT_FALSE(passes.empty());
  std::vector<std::chrono::nanoseconds> times;
  for (const auto& p : passes) times.push_back(p.took);
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  const auto usual = times[times.size() / 2];
  std::set<Word> stalled;
  for (const auto& p : passes)
    if (p.switched || p.took > 4 * usual) stalled.insert(p.number);

  // Every revision the store received is one version of the file, or a mix
  // that lay at rest while its pass was held up.
  ASSERT_FALSE(f.store.commits().empty());
  for (const auto& commit : f.store.commits()) {
    ASSERT_EQ(commit.blob.size(), kSize);
    std::vector<Word> words(kWords);
    std::memcpy(words.data(), commit.blob.data(), kSize);
    const auto split = std::find_if(words.begin(), words.end(), [&](Word w) { return w != words.front(); });
    if (split == words.end()) continue;
    const Word head = words.front(), rest = *split;
    EXPECT_EQ(rest + 1, head) << "a revision the file never held was committed";
    EXPECT_TRUE(std::all_of(split, words.end(), [rest](Word w) { return w == rest; }))
        << "a revision the file never held was committed";
    EXPECT_TRUE(stalled.contains(head)) << "a revision read during pass " << head << " was committed";
  }
  EXPECT_EQ(f.store.at("big.txt")->content, TempDrive::read(local)) << "the last version is sent";
  EXPECT_EQ(f.handle->snapshot()->pending_uploads, 0u);
}

// A same-size edit saved within the second its file was committed in keeps
// time and size as they were; it is sent all the same. The file's second is
// held open by a time in the future.
TEST(DriveCycle, ASameSizeEditInTheSecondOfItsCommitIsSent) {
  CycleFixture f;
  const auto open_second = static_cast<std::time_t>(::time(nullptr) + 3600);
  auto stamp = [&f](std::time_t t) {
    const timespec times[2] = {{.tv_sec = t, .tv_nsec = 0}, {.tv_sec = t, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.d.path("plan.md").c_str(), times, 0), 0);
  };
  ASSERT_THAT(f.ensure(), IsOk());
  f.d.put("plan.md", "edit one");
  stamp(open_second);
  ASSERT_THAT(f.cycle(), IsOk());
  ASSERT_EQ(f.store.at("plan.md")->content, "edit one");

  f.d.put("plan.md", "edit two");
  stamp(open_second);
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->committed, 1u);
  EXPECT_EQ(f.store.at("plan.md")->content, "edit two");

  // Once its second is over, an unedited file takes its time again.
  const auto past = static_cast<std::time_t>(::time(nullptr) - 60);
  stamp(past);
  report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->committed, 0u);
  EXPECT_EQ(f.state().entries.at("plan.md").mtime_unix, past);
}

// An edit saved while the commit of the one before is on its way, of the same
// size, is told apart by its bytes: it is not recorded as committed, and the
// next cycle sends it.
TEST(DriveCycle, AnEditSavedWhileItsCommitIsOnItsWayIsCommittedNext) {
  CycleFixture f;
  f.store.put("notes/plan.md", "plan v1");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  f.d.put("notes/plan.md", "edit one");
  f.h.gateway.on_request([&f](const vq_test_gateway::CapturedRequest& r) {
    if (r.method == "POST" && r.target.starts_with("/v1/bridge/drive/commit")) f.d.put("notes/plan.md", "edit two");
  });
  auto report = f.cycle();
  f.h.gateway.on_request(nullptr);
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->committed, 1u);
  EXPECT_EQ(report->deferred, 1u);
  EXPECT_EQ(report->pending, 1u);
  EXPECT_EQ(f.state().entries.at("notes/plan.md").mtime_unix, 0);
  EXPECT_EQ(f.state().entries.at("notes/plan.md").sha256, hash_of("edit one"));

  report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->committed, 1u);
  EXPECT_EQ(report->pending, 0u);
  EXPECT_EQ(f.store.at("notes/plan.md")->content, "edit two");
}

TEST(DriveCycle, ConflictingEditBecomesAConflictCopyAndNothingIsLost) {
  CycleFixture f;
  f.store.put("notes/plan.md", "plan v1");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());

  // Edited here and elsewhere before the next cycle: the pull meets the edit.
  const auto theirs = f.store.put("notes/plan.md", "their edit");
  f.d.put("notes/plan.md", "my edit");
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  ASSERT_EQ(report->conflicts.size(), 1u);
  const auto copy = "notes/plan (conflict from studio-mac).md";
  EXPECT_EQ(report->conflicts[0].sibling, copy);
  EXPECT_EQ(report->conflicts[0].head_revision_id.as_str(), theirs.revision);
  EXPECT_EQ(TempDrive::read(f.d.path("notes/plan.md")), "their edit");
  EXPECT_EQ(TempDrive::read(f.d.path(copy)), "my edit");
  // The copy is a new file to the drive and goes up as a new document at once.
  EXPECT_EQ(report->committed, 1u);
  EXPECT_EQ(f.store.at(copy)->content, "my edit");
  EXPECT_EQ(f.state().conflicts.size(), 1u);
  EXPECT_EQ(f.handle->snapshot()->conflicts.size(), 1u);

  // Deleting the copy resolves the conflict; the store keeps both.
  fs::remove(f.d.path(copy));
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_TRUE(f.state().conflicts.empty());
  EXPECT_TRUE(f.handle->snapshot()->conflicts.empty());
  EXPECT_EQ(f.store.at("notes/plan.md")->content, "their edit");
}

TEST(DriveCycle, AnEditSavedWhileTheRevisionDownloadsIsKeptBesideIt) {
  struct Case {
    const char* name;
    bool file_before;                    // the synced file is still there when the pull starts
    std::optional<std::string> written;  // saved while the blob is on its way
    std::optional<std::string> copy;     // what the conflict copy must hold
  };
  const std::string head = "their v2, from elsewhere";
  const Case cases[] = {
      {"edited while downloading", true, "my edit, saved meanwhile", "my edit, saved meanwhile"},
      {"made while downloading", false, "a new file made meanwhile", "a new file made meanwhile"},
      {"saved as the incoming head", true, head, std::nullopt},
      {"left alone", true, std::nullopt, std::nullopt},
  };
  // One fixture per case; an assertion ends only its own case.
  auto check = [&](const Case& c) {
    CycleFixture f;
    f.store.put("notes/plan.md", "plan v1");
    ASSERT_THAT(f.ensure(), IsOk());
    ASSERT_THAT(f.cycle(), IsOk());
    if (!c.file_before) fs::remove(f.d.path("notes/plan.md"));
    const auto theirs = f.store.put("notes/plan.md", head);
    if (c.written) {
      // The gateway's thread writes the file once the blob is asked for,
      // after the pull has looked at it and before the download lands.
      f.h.gateway.on_request([&f, written = *c.written](const vq_test_gateway::CapturedRequest& r) {
        if (r.target.starts_with("/v1/bridge/drive/blob/")) f.d.put("notes/plan.md", written);
      });
    }
    auto report = f.cycle();
    f.h.gateway.on_request(nullptr);
    ASSERT_THAT(report, IsOk());
    EXPECT_EQ(TempDrive::read(f.d.path("notes/plan.md")), head);
    EXPECT_EQ(f.state().entries.at("notes/plan.md").revision_id.as_str(), theirs.revision);
    const auto copy = f.d.path("notes/plan (conflict from studio-mac).md");
    if (c.copy) {
      ASSERT_EQ(report->conflicts.size(), 1u);
      EXPECT_EQ(TempDrive::read(copy), *c.copy);
      EXPECT_EQ(f.store.at("notes/plan (conflict from studio-mac).md")->content, *c.copy);
    } else {
      EXPECT_TRUE(report->conflicts.empty());
      EXPECT_FALSE(fs::exists(copy));
      EXPECT_EQ(report->committed, 0u);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(DriveCycle, CommitAnsweredConflictKeepsTheEditBesideTheNewestHead) {
  CycleFixture f;
  f.store.put("notes/plan.md", "plan v1");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  f.d.put("notes/plan.md", "my longer edit");
  // The store moves on between this cycle's pull and its commit.
  f.quiet_feed();
  f.store.put("notes/plan.md", "their edit");
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  ASSERT_EQ(report->conflicts.size(), 1u);
  EXPECT_EQ(f.store.commits().at(0).answer, "conflict");
  EXPECT_EQ(TempDrive::read(f.d.path("notes/plan.md")), "their edit");
  EXPECT_EQ(TempDrive::read(f.d.path("notes/plan (conflict from studio-mac).md")), "my longer edit");
  EXPECT_EQ(report->committed, 0u);
  EXPECT_EQ(report->pending, 1u);  // the copy, committed by the next cycle
}

TEST(DriveCycle, ConflictForAPathTheManifestNoLongerListsLeavesTheFileAlone) {
  CycleFixture f;
  f.store.put("a.md", "v1");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  f.d.put("a.md", "my edit");
  f.quiet_feed();
  f.h.gateway.once("POST", "/v1/bridge/drive/commit",
                   vq_test_gateway::Reply::text(409,
                                                R"({"status":"conflict","head_revision_id":")" + uuid_text(77) +
                                                    R"(","head_content_sha256":")" + hash_of("x").as_str() + "\"}",
                                                "application/json"));
  f.h.gateway.once(
      "GET", "/v1/bridge/drive/manifest",
      vq_test_gateway::Reply::text(200, R"({"generated_at":"2026-01-15T10:15:30Z","cursor":"c1","entries":[]})",
                                   "application/json"));
  auto report = f.cycle();
  EXPECT_THAT(report, HoldsError<DriveError::HeadMissing>());
  EXPECT_EQ(report.error().message(), "head of \"a.md\" is not in the gateway manifest");
  EXPECT_EQ(TempDrive::read(f.d.path("a.md")), "my edit");
}

TEST(DriveCycle, MergedCommitIsReplacedByTheMergedContentWithoutACopy) {
  CycleFixture f;
  f.store.put("a.md", "v1");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  f.store.set_merge(true);
  f.quiet_feed();
  f.store.put("a.md", "theirs");
  f.d.put("a.md", "mine");
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->merged, 1u);
  const auto entry = f.state().entries.at("a.md");
  EXPECT_EQ(entry.revision_id.as_str(), f.store.at("a.md")->revision);
  EXPECT_EQ(entry.sha256, hash_of("mine"));  // the committed bytes, not the merge

  report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_TRUE(report->conflicts.empty());
  EXPECT_EQ(TempDrive::read(f.d.path("a.md")), "theirs\nmine");
  EXPECT_FALSE(fs::exists(f.d.path("a (conflict from studio-mac).md")));
}

TEST(DriveCycle, RenamesAndDeletionsFromTheFeed) {
  CycleFixture f;
  f.store.put("old.md", "kept");
  f.store.put("gone.md", "bye");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  f.store.rename("old.md", "sub/new.md");
  f.store.remove("gone.md");
  Capture logs;
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->pulled, 1u);  // the deletion; the rename without revision is not counted
  EXPECT_EQ(TempDrive::read(f.d.path("sub/new.md")), "kept");
  EXPECT_FALSE(fs::exists(f.d.path("old.md")));
  EXPECT_FALSE(fs::exists(f.d.path("gone.md")));
  EXPECT_EQ(logs.with_message("drive moved a deleted document to the trash").size(), 1u);
  const auto state = f.state();
  EXPECT_TRUE(state.entries.contains("sub/new.md"));
  EXPECT_FALSE(state.entries.contains("old.md"));
  EXPECT_FALSE(state.entries.contains("gone.md"));
  // Nothing was committed: the renamed file matched its moved record.
  EXPECT_TRUE(f.store.commits().empty());
  // The deleted document is in the trash, not erased.
  bool trashed = false;
  for (const auto& e : fs::recursive_directory_iterator(f.d.root.trash_dir()))
    trashed |= e.path().filename() == "gone.md" && TempDrive::read(e.path()) == "bye";
  EXPECT_TRUE(trashed);
}

TEST(DriveCycle, AFolderTurnedIntoAFileOnTheGatewayArrivesAsThatFile) {
  CycleFixture f;
  f.store.put("proj/x.md", "x");
  f.store.put("dir/deep/a.md", "a");
  f.store.put("keep/x.md", "kept folder");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  f.d.put("keep/mine.md", "never uploaded");
  fs::create_directories(f.d.path("dir/empty-of-mine"));
  // Elsewhere the folders go, by a deletion and by a rename, and files take their names.
  f.store.remove("proj/x.md");
  f.store.put("proj", "proj is a file now");
  f.store.rename("dir/deep/a.md", "moved/a.md");
  f.store.put("dir/deep", "deep is a file now");
  f.store.remove("keep/x.md");
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  ASSERT_TRUE(fs::is_regular_file(f.d.path("proj")));
  ASSERT_TRUE(fs::is_regular_file(f.d.path("dir/deep")));
  EXPECT_EQ(TempDrive::read(f.d.path("proj")), "proj is a file now");
  EXPECT_EQ(TempDrive::read(f.d.path("dir/deep")), "deep is a file now");
  EXPECT_EQ(TempDrive::read(f.d.path("moved/a.md")), "a");
  EXPECT_TRUE(f.state().refused.empty());
  // A folder that still holds something stays, with what it holds.
  EXPECT_TRUE(fs::is_directory(f.d.path("dir/empty-of-mine")));
  EXPECT_EQ(TempDrive::read(f.d.path("keep/mine.md")), "never uploaded");
  EXPECT_TRUE(fs::is_directory(f.d.root.dir));
}

TEST(DriveCycle, ARemoteRenameKeepsALocalEditPendingUpload) {
  CycleFixture f;
  const auto edited = f.store.put("old.md", "synced bytes");
  f.store.put("touched.md", "same bytes");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  // An edit not yet uploaded, and a file whose time moved but not its bytes;
  // both are renamed elsewhere before the next cycle.
  f.d.put("old.md", "edited here, not yet uploaded");
  const auto later = static_cast<std::time_t>(vb::drive::scan::metadata(f.d.path("touched.md"))->mtime_unix - 100);
  const timespec times[2] = {{.tv_sec = later, .tv_nsec = 0}, {.tv_sec = later, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.d.path("touched.md").c_str(), times, 0), 0);
  f.store.rename("old.md", "sub/new.md");
  f.store.rename("touched.md", "sub/touched.md");

  auto state = f.state();
  ASSERT_THAT(f.pull(state), IsOk());
  EXPECT_EQ(TempDrive::read(f.d.path("sub/new.md")), "edited here, not yet uploaded");
  auto changes = vb::drive::scan::local_changes(f.d.root, state);
  ASSERT_THAT(changes, IsOk());
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ(changes->at(0).file.relative, "sub/new.md");
  EXPECT_EQ(changes->at(0).sha256, hash_of("edited here, not yet uploaded").as_str());
  ASSERT_TRUE(changes->at(0).known.has_value());
  EXPECT_EQ(changes->at(0).known->revision_id.as_str(), edited.revision);
  // Unchanged bytes take the moved file's time, so later scans need not read them.
  EXPECT_EQ(state.entries.at("sub/touched.md").mtime_unix, later);

  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->committed, 1u);
  EXPECT_EQ(report->pending, 0u);
  EXPECT_EQ(f.meta(0).at("base_revision").as_string(), edited.revision);
  EXPECT_EQ(f.store.at("sub/new.md")->content, "edited here, not yet uploaded");
}

TEST(DriveCycle, FailedChangeLeavesTheCursorOfTheLastCompletedOne) {
  CycleFixture f;
  f.store.put("a.md", "a1");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  const auto a2 = f.store.put("a.md", "a2");
  f.store.put("b.md", "b1");
  f.h.gateway.once("GET", "/v1/bridge/drive/blob/" + hash_of("b1").as_str(),
                   vq_test_gateway::Reply::text(500, R"({"message":"store hiccup"})", "application/json"));
  auto report = f.cycle();
  ASSERT_THAT(report, HoldsError<DriveError::Status>());
  EXPECT_EQ(report.error().message(),
            "gateway answered 500 Internal Server Error at /v1/bridge/drive/blob/{sha256}: store hiccup");
  auto state = f.state();
  EXPECT_EQ(state.cursor, "c2");
  EXPECT_EQ(state.entries.at("a.md").revision_id.as_str(), a2.revision);
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_EQ(TempDrive::read(f.d.path("b.md")), "b1");
  EXPECT_EQ(f.state().cursor, "c3");
}

TEST(DriveCycle, ProposalsAreKeptAndAFailedRefreshKeepsTheLastList) {
  CycleFixture f;
  const auto plan = f.store.put("notes/plan.md", "v1");
  f.store.set_proposals(
      R"([{"proposal_id":")" + uuid_text(5) + R"(","document_id":")" + plan.id +
      R"(","proposer_id":"ana","actor_kind":"agent","message":"tidy","created_at":"2026-01-15T10:15:30Z"}])");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  ASSERT_EQ(f.state().proposals.size(), 1u);
  EXPECT_EQ(f.state().proposals[0].path, "notes/plan.md");
  EXPECT_EQ(f.handle->snapshot()->proposals.size(), 1u);

  f.h.gateway.once("GET", "/v1/bridge/drive/proposals", vq_test_gateway::Reply::text(503, "busy"));
  Capture logs;
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_EQ(logs.with_message("drive proposals not refreshed; the last list stands").size(), 1u);
  EXPECT_EQ(f.state().proposals.size(), 1u);
}

TEST(DriveCycle, AProposalDatedPastYear9999InUtcLeavesTheStateReadable) {
  CycleFixture f;
  const auto plan = f.store.put("notes/plan.md", "v1");
  // A valid date-time whose offset carries it into the year 10000 in UTC.
  f.store.set_proposals(R"([{"proposal_id":")" + uuid_text(5) + R"(","document_id":")" + plan.id +
                        R"(","proposer_id":"ana","actor_kind":"user","created_at":"9999-12-31T23:59:59-05:00"}])");
  ASSERT_THAT(f.ensure(), IsOk());
  Capture logs;
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_EQ(logs.with_message("drive proposals not refreshed; the last list stands").size(), 1u);
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_EQ(f.state().entries.count("notes/plan.md"), 1u);
  EXPECT_TRUE(f.state().proposals.empty());
  for (const auto& e : fs::directory_iterator(f.d.root.dir))
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
}

TEST(DriveCycle, TwoCyclesOfOneProcessDoNotOverlap) {
  CycleFixture f;
  f.store.put("a.md", "a");
  fs::create_directories(f.d.root.dir);
  auto guard = f.h.run(f.handle->drive_lock().lock());
  std::atomic<bool> done{false};
  std::thread second([&] {
    (void)f.cycle();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(f.h.gateway.requests().empty());
  guard.unlock();
  second.join();
  EXPECT_TRUE(done.load());
}

TEST(DriveCycle, ACycleWaitsForOneInAnotherProcess) {
  CycleFixture f;
  f.store.put("a.md", "a");
  fs::create_directories(f.d.root.dir);
  // A second open of the lock file excludes as another process's does.
  const auto path = run::process_lock_path();
  ASSERT_TRUE(path);
  fs::create_directories(path->parent_path());
  auto other = vb::fsutil::FileLock::open(*path);
  ASSERT_TRUE(other);
  ASSERT_THAT(other->try_lock(), vb::testing::IsOkAnd(true));
  Capture logs;
  std::atomic<bool> done{false};
  std::thread second([&] {
    EXPECT_THAT(f.cycle(), IsOk());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(f.h.gateway.requests().empty());
  other->close();
  second.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(logs.with_message("another bridge process is syncing the Drive folder; waiting for it").size(), 1u);
  EXPECT_EQ(TempDrive::read(f.d.path("a.md")), "a");
}

TEST(DriveCycle, StatusFromDiskCountsPendingFilesAndSavesNothing) {
  TempDrive d;
  EXPECT_THAT(vb::drive::DriveStatus::from_disk(d.root), vb::testing::IsOkAnd(vb::drive::DriveStatus{}));
  d.put("a.md", "a");
  d.put("b.md", "b");
  auto status = vb::drive::DriveStatus::from_disk(d.root);
  ASSERT_THAT(status, IsOk());
  EXPECT_TRUE(status->server_enabled);
  EXPECT_EQ(status->pending_uploads, 2u);
  EXPECT_FALSE(fs::exists(d.root.state_path()));
}

// Links inside the Drive folder that lead out of it.
fs::path link_outside(const CycleFixture& f, const std::string& name) {
  const auto outside = f.d.tmp.path() / ("outside-" + name);
  fs::create_directories(outside);
  std::ofstream(outside / "victim.md") << "outside bytes";
  fs::create_directories(f.d.root.dir);
  fs::create_directory_symlink(outside, f.d.path(name));
  return outside;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DriveSafety, ALinkedFolderNeverLetsADocumentOut) {
  CycleFixture f;
  const auto outside = link_outside(f, "shared");
  f.store.put("shared/evil.md", "written outside?");
  f.store.put("shared/victim.md", "replaced outside?");
  f.store.put("good.md", "good");
  Capture logs;
  auto report = f.cycle();  // by manifest
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(TempDrive::read(f.d.path("good.md")), "good");
  EXPECT_EQ(names(outside), std::vector<std::string>{"victim.md"});
  EXPECT_EQ(TempDrive::read(outside / "victim.md"), "outside bytes");
  auto state = f.state();
  ASSERT_EQ(state.refused.size(), 2u);
  EXPECT_EQ(state.refused[0].path, "shared/evil.md");
  EXPECT_EQ(state.refused[0].reason,
            "gateway path \"shared/evil.md\" passes through a link in the Drive folder; it was left alone");
  EXPECT_EQ(logs.with_message("drive refused a document; the pull goes on without it").size(), 2u);
  EXPECT_EQ(f.handle->snapshot()->refused.size(), 2u);

  // A remote delete of that path moves nothing from outside into the trash.
  f.store.remove("shared/victim.md");
  f.store.put("after.md", "after");
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_EQ(TempDrive::read(outside / "victim.md"), "outside bytes");
  EXPECT_FALSE(fs::exists(f.d.root.trash_dir()));
  EXPECT_EQ(TempDrive::read(f.d.path("after.md")), "after");
  EXPECT_TRUE(f.store.commits().empty());  // the linked folder's files are not uploaded either
}

TEST(DriveSafety, PipesAndSocketsNeverHangACycle) {
  CycleFixture f;
  fs::create_directories(f.d.root.dir);
  ASSERT_EQ(::mkfifo(f.d.path("pipe.md").c_str(), 0644), 0);
  const int sock = bind_unix_socket(f.d.path("sock.md"));
  ASSERT_GE(sock, 0);
  f.store.put("pipe.md", "remote pipe.md");
  f.store.put("sock.md", "remote sock.md");
  f.store.put("z.md", "later");
  Capture logs;
  auto report = f.cycle();
  ::close(sock);
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(TempDrive::read(f.d.path("z.md")), "later");
  EXPECT_TRUE(fs::is_fifo(f.d.path("pipe.md")));
  EXPECT_TRUE(fs::is_socket(f.d.path("sock.md")));
  EXPECT_EQ(f.state().refused.size(), 2u);
  EXPECT_FALSE(logs.with_message("drive skips a file that is not a regular file").empty());
  EXPECT_TRUE(f.store.commits().empty());
}

TEST(DriveSafety, ARemoteRenameOntoAnUnsyncedFileKeepsItsBytes) {
  CycleFixture g;
  g.store.put("a.md", "document a");
  g.store.put("c.md", "document c");
  ASSERT_THAT(g.ensure(), IsOk());
  ASSERT_THAT(g.cycle(), IsOk());
  // Files made here that were never uploaded, and renames onto them elsewhere;
  // c.md's own file is gone here, so its head has to be fetched.
  g.d.put("b.md", "my bytes b");
  g.d.put("d.md", "my bytes d");
  fs::remove(g.d.path("c.md"));
  g.store.rename("a.md", "b.md");
  g.store.rename("c.md", "d.md");
  auto report = g.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(TempDrive::read(g.d.path("b.md")), "document a");
  EXPECT_EQ(TempDrive::read(g.d.path("d.md")), "document c");
  EXPECT_EQ(TempDrive::read(g.d.path("b (conflict from studio-mac).md")), "my bytes b");
  EXPECT_EQ(TempDrive::read(g.d.path("d (conflict from studio-mac).md")), "my bytes d");
  EXPECT_FALSE(fs::exists(g.d.path("a.md")));
  EXPECT_EQ(report->conflicts.size(), 2u);
  // The kept bytes are uploaded; nothing ends synced that the store does not hold.
  EXPECT_EQ(g.store.at("b (conflict from studio-mac).md")->content, "my bytes b");
  EXPECT_EQ(g.store.at("d (conflict from studio-mac).md")->content, "my bytes d");
  const auto state = g.state();
  for (const auto& [path, entry] : state.entries) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(g.store.at(path));
    EXPECT_EQ(entry.sha256.as_str(), g.store.at(path)->sha256);
    EXPECT_EQ(entry.sha256, hash_of(TempDrive::read(g.d.path(path))));
  }
  EXPECT_EQ(report->pending, 0u);
}

TEST(DriveSafety, ARefusedPathDoesNotHoldUpTheFeed) {
  CycleFixture f;
  f.store.put("first.md", "first");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  f.store.put("../escape.md", "out of the folder");
  f.store.put(std::string(300, 'n') + ".md", "a name too long");
  f.store.put("later.md", "later");
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(TempDrive::read(f.d.path("later.md")), "later");
  EXPECT_FALSE(fs::exists(f.d.tmp.path() / "escape.md"));
  auto state = f.state();
  EXPECT_EQ(state.cursor, "c4");
  ASSERT_EQ(state.refused.size(), 2u);
  EXPECT_EQ(state.refused[0].path, "../escape.md");
  EXPECT_EQ(state.refused[0].document_id->as_str(), f.store.at("../escape.md")->id);
  EXPECT_EQ(state.refused[1].reason.find("has a name longer than the file system allows") != std::string::npos, true);
  // The next cycle starts after them.
  f.h.gateway.reset_counters();
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_EQ(f.h.requests_under("/v1/bridge/drive/changes?since=c4"), 1u);
  auto status = vb::drive::DriveStatus::from_disk(f.d.root);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->refused.size(), 2u);

  // A fresh pull by manifest goes past them the same way.
  CycleFixture g;
  g.store.put("../escape.md", "out of the folder");
  g.store.put("ok.md", "ok");
  ASSERT_THAT(g.ensure(), IsOk());
  ASSERT_THAT(g.cycle(), IsOk());
  EXPECT_EQ(TempDrive::read(g.d.path("ok.md")), "ok");
  EXPECT_EQ(g.state().refused.size(), 1u);
  EXPECT_TRUE(g.state().cursor.has_value());
}

TEST(DriveSafety, ARefusedDocumentArrivesOnceWhatWasInTheWayIsGone) {
  struct Case {
    const char* name;
    std::string path;  // of the incoming document
    std::function<void(CycleFixture&)> block;
    std::function<void(CycleFixture&)> clear;  // as the user would
  };
  const Case cases[] = {
      {"a file where a folder is needed", "notes/x.md", [](CycleFixture& f) { f.d.put("notes", "my notes"); },
       [](CycleFixture& f) { fs::rename(f.d.path("notes"), f.d.path("notes.txt")); }},
      {"a folder where the file goes", "x.md", [](CycleFixture& f) { fs::create_directories(f.d.path("x.md")); },
       [](CycleFixture& f) { fs::remove(f.d.path("x.md")); }},
      {"a link on the way", "shared/x.md", [](CycleFixture& f) { link_outside(f, "shared"); },
       [](CycleFixture& f) { fs::remove(f.d.path("shared")); }},
  };
  auto check = [](const Case& c) {
    CycleFixture f;
    f.store.put("a.md", "a");
    fs::create_directories(f.d.root.dir);
    DriveState state;
    ASSERT_THAT(f.pull(state), IsOk());  // by manifest
    c.block(f);
    f.store.put(c.path, "first revision");
    Capture logs;
    ASSERT_THAT(f.pull(state), IsOk());  // by change
    ASSERT_EQ(f.state().refused.size(), 1u);
    EXPECT_EQ(f.state().refused[0].path, c.path);

    // Still in the way: the refusal stands as it was, without another warning.
    const auto refused = f.state().refused;
    ASSERT_THAT(f.pull(state), IsOk());
    EXPECT_EQ(f.state().refused, refused);
    EXPECT_EQ(logs.with_message("drive refused a document; the pull goes on without it").size(), 1u);

    // A newer revision, refused as well, replaces the head that is kept.
    const auto second = f.store.put(c.path, "second revision");
    ASSERT_THAT(f.pull(state), IsOk());
    ASSERT_EQ(f.state().refused.size(), 1u);
    EXPECT_EQ(f.state().refused[0].revision_id, *DocumentRevisionId::try_new(second.revision));

    c.clear(f);
    f.h.gateway.reset_counters();
    auto tally = f.pull(state);
    ASSERT_THAT(tally, IsOk());
    EXPECT_EQ(tally->pulled, 1u);
    EXPECT_EQ(f.h.requests_under("/v1/bridge/drive/blob/"), 1u);
    EXPECT_EQ(TempDrive::read(f.d.path(c.path)), "second revision");
    const auto saved = f.state();
    EXPECT_TRUE(saved.refused.empty());
    ASSERT_TRUE(saved.entries.contains(c.path));
    EXPECT_EQ(saved.entries.at(c.path).revision_id.as_str(), second.revision);
    EXPECT_EQ(saved.entries.at(c.path).document_id->as_str(), second.id);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(DriveSafety, ARefusalFollowsItsDocumentOnTheGateway) {
  struct Case {
    const char* name;
    std::function<void(DriveStore&)> remote;
    std::optional<std::string> arrives_at;
  };
  const Case cases[] = {
      {"deleted", [](DriveStore& s) { s.remove("notes/x.md"); }, std::nullopt},
      {"renamed", [](DriveStore& s) { s.rename("notes/x.md", "other/x.md"); }, "other/x.md"},
      {"renamed with a new revision",
       [](DriveStore& s) {
         s.rename("notes/x.md", "other/x.md");
         s.put("other/x.md", "x v2");
       },
       "other/x.md"},
  };
  auto check = [](const Case& c) {
    CycleFixture f;
    f.store.put("a.md", "a");
    fs::create_directories(f.d.root.dir);
    DriveState state;
    ASSERT_THAT(f.pull(state), IsOk());
    f.d.put("notes", "my notes");
    f.store.put("notes/x.md", "x");
    ASSERT_THAT(f.pull(state), IsOk());
    ASSERT_EQ(f.state().refused.size(), 1u);

    c.remote(f.store);
    ASSERT_THAT(f.pull(state), IsOk());
    const auto saved = f.state();
    EXPECT_TRUE(saved.refused.empty());
    EXPECT_EQ(TempDrive::read(f.d.path("notes")), "my notes");
    EXPECT_FALSE(fs::exists(f.d.root.trash_dir()));
    if (c.arrives_at) {
      ASSERT_TRUE(saved.entries.contains(*c.arrives_at));
      EXPECT_EQ(TempDrive::read(f.d.path(*c.arrives_at)), f.store.at(*c.arrives_at)->content);
      EXPECT_EQ(saved.entries.at(*c.arrives_at).revision_id.as_str(), f.store.at(*c.arrives_at)->revision);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(DriveSafety, AConflictThatCannotBeWrittenHereDoesNotHoldUpTheOtherUploads) {
  struct Case {
    const char* name;
    std::string path;
    bool synced_before;  // the file came from the store before both sides edited it
  };
  const Case cases[] = {
      // Made on both sides under a name this drive refuses to write.
      {"refused path", "co:lon.md", false},
      // An extension that leaves no room for a conflict copy's name.
      {"no room for the conflict copy", "a." + std::string(252, 'e'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CycleFixture f;
    f.store.put("first.md", "first");
    if (c.synced_before) f.store.put(c.path, "v1");
    ASSERT_THAT(f.ensure(), IsOk());
    ASSERT_THAT(f.cycle(), IsOk());
    f.quiet_feed();
    f.store.put(c.path, "theirs");
    f.d.put(c.path, "mine");
    f.d.put("zz-later.md", "later");
    Capture logs;
    auto report = f.cycle();
    ASSERT_THAT(report, IsOk());
    EXPECT_EQ(TempDrive::read(f.d.path(c.path)), "mine");
    EXPECT_EQ(f.store.at(c.path)->content, "theirs");
    ASSERT_TRUE(f.store.at("zz-later.md").has_value());
    EXPECT_EQ(f.store.at("zz-later.md")->content, "later");
    EXPECT_EQ(report->committed, 1u);
    EXPECT_EQ(report->pending, 1u);
    EXPECT_EQ(logs.with_message("drive left a local file unsent; the others go on").size(), 1u);
    EXPECT_FALSE(f.handle->snapshot()->last_error.has_value());
  }
}

TEST(DriveSafety, AFileThisUserMayNotReadOrMoveHoldsUpNothing) {
  // Taken before the fixture starts its threads, which are then held to permissions too.
  const HeldToPermissions held;
  CycleFixture f;
  f.store.put("private.md", "v1");
  f.store.put("ro/doc.md", "doc");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  ::chmod(f.d.path("private.md").c_str(), 0);
  ::chmod(f.d.path("ro").c_str(), 0555);
  f.d.put("locked/secret.md", "never read");
  ::chmod(f.d.path("locked").c_str(), 0);
  f.store.put("private.md", "v2");
  f.store.remove("ro/doc.md");
  f.store.put("z.md", "later");
  f.d.put("mine.md", "made here");
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(TempDrive::read(f.d.path("z.md")), "later");
  ASSERT_TRUE(f.store.at("mine.md").has_value());
  EXPECT_EQ(f.store.at("mine.md")->content, "made here");
  // The file that could not go to the trash stays with its entry, never sent as new.
  EXPECT_TRUE(fs::exists(f.d.path("ro/doc.md")));
  EXPECT_TRUE(f.state().entries.contains("ro/doc.md"));
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_FALSE(f.store.at("ro/doc.md").has_value());

  // Once the permissions allow, the revision that was held back arrives.
  ::chmod(f.d.path("private.md").c_str(), 0644);
  ::chmod(f.d.path("locked").c_str(), 0755);
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_EQ(TempDrive::read(f.d.path("private.md")), "v2");
  ASSERT_TRUE(f.store.at("locked/secret.md").has_value());
  ::chmod(f.d.path("ro").c_str(), 0755);
}

TEST(DriveSafety, AGoneCursorStartsAPullByManifest) {
  CycleFixture f;
  f.store.put("a.md", "a");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  f.store.put("b.md", "b");
  // A refusal of a document that went while the cursor was gone: its head is
  // no longer served, and the manifest does not list it.
  auto stale = f.state();
  stale.refused.push_back(
      {"gone/x.md", doc_id(9), "in the way", vb::drive::state::utc({}), rev_id(9), hash_of("no longer served")});
  ASSERT_THAT(stale.save(f.d.root.state_path()), IsOk());
  f.h.gateway.once("GET", "/v1/bridge/drive/changes",
                   vq_test_gateway::Reply::text(410, R"({"message":"cursor expired"})", "application/json"));
  f.h.gateway.reset_counters();
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(TempDrive::read(f.d.path("b.md")), "b");
  EXPECT_EQ(report->pulled, 1u);  // a.md is already current
  EXPECT_EQ(f.h.requests_under("/v1/bridge/drive/manifest"), 1u);
  EXPECT_EQ(f.state().cursor, "c2");
  EXPECT_TRUE(f.state().refused.empty());
  ASSERT_THAT(f.cycle(), IsOk());
  EXPECT_EQ(f.h.requests_under("/v1/bridge/drive/changes?since=c2"), 1u);
}

// A file deleted here is not a change, but a pull of the whole manifest
// brings its document back: the record alone does not make it current.
TEST(DriveSafety, AWholeManifestPullBringsBackAFileDeletedHere) {
  CycleFixture f;
  f.store.put("a.md", "a");
  f.store.put("b.md", "b");
  ASSERT_THAT(f.ensure(), IsOk());
  ASSERT_THAT(f.cycle(), IsOk());
  ASSERT_TRUE(fs::remove(f.d.path("a.md")));
  f.h.gateway.once("GET", "/v1/bridge/drive/changes",
                   vq_test_gateway::Reply::text(410, R"({"message":"cursor expired"})", "application/json"));
  f.h.gateway.reset_counters();
  auto report = f.cycle();
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(report->pulled, 1u);  // b.md is already current
  EXPECT_EQ(TempDrive::read(f.d.path("a.md")), "a");
  EXPECT_EQ(f.h.requests_under("/v1/bridge/drive/blob/"), 1u);
  EXPECT_TRUE(f.store.commits().empty());
}

}  // namespace
