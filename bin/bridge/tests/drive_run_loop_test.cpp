// The drive's run loop against the test gateway's document store: when a
// pass runs (first tick, wake-ups, signals), presence beacons, the sign-in
// latch, the store being off, a refused bearer and the signal channel closing.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/drive/run.hpp>
#include <veltranquist_bridge/drive/watcher.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include <vq_test_gateway/drive_store.hpp>

#include "drive_test_support.hpp"
#include "loop_test_support.hpp"

namespace {

namespace vb = veltranquist_bridge;
namespace run = veltranquist_bridge::drive::run;
namespace sig = veltranquist_bridge::proxy::drive_signal;
namespace events = veltranquist_models::documents::events;
using namespace veltranquist_bridge::drive_test;
using namespace std::chrono_literals;
using vb::drive::DriveHandle;
using vb::drive::DriveState;
using vb::loop_test::LoopHarness;
using vb::loop_test::wait_until;
using vb::obs::capture::Capture;
using vq_test_gateway::drive::DriveStore;

// The event comes from the web with an editing state and carries no path, so a path seen in the
// status must have been looked up by the drive.
events::DocumentPresenceEvent presence_of(const DocumentId& doc) {
  return events::DocumentPresenceEvent{doc,
                                       user("ana"),
                                       veltranquist_models::documents::drive::PresenceState::Editing,
                                       veltranquist_models::documents::drive::PresenceSource::Web,
                                       "tab-1",
                                       std::nullopt};
}

// Sets up a gateway, a store, a folder and a handle for one test. Members are destroyed in reverse
// order, so the harness, declared first, would outlive the store and keep the loop running against
// it. The destructor therefore ends the loop first.
struct LoopFixture {
  LoopHarness h;
  DriveStore store{h.gateway};
  TempDrive d;
  std::shared_ptr<DriveHandle> handle = DriveHandle::create();
  std::optional<sig::DriveSignals> signals;
  std::shared_ptr<std::atomic<int>> watchers = std::make_shared<std::atomic<int>>(0);
  // The loop goes before the store it talks to.
  ~LoopFixture() { h.owner.reset(); }

  // Opens a new signal channel and keeps the sending end in signals, so a test can send signals
  // just after this has run. Calling it again replaces that sender.
  run::LoopInputs inputs() {
    auto [tx, rx] = sig::DriveSignals::channel();
    signals.emplace(std::move(tx));
    // With an interval of one hour the timer does not fire again during a test, so a pass after
    // the first one must come from a wake-up or a signal.
    run::LoopInputs in{d.root,
                       *veltranquist_identifiers::DriveDeviceId::try_new("device-1"),
                       "studio-mac",
                       handle,
                       std::move(rx),
                       h.runtime_config,
                       h.client,
                       h.cache,
                       std::chrono::hours(1),
                       {}};
    // The watcher itself is tested on its own; here only when it is started.
    in.start_watcher = [n = watchers](const vb::drive::DriveRoot&, const std::shared_ptr<DriveHandle>&) {
      // Counts the start and hands back no watcher. File changes are therefore not noticed by
      // themselves, and tests have to send Touched on their own.
      ++*n;
      return std::unique_ptr<vb::drive::watcher::RunningWatcher>();
    };
    return in;
  }
  void start() { h.start(run::run_loop(inputs())); }
};

// Calls observe directly on a runner, without a running loop, so the return value can be checked:
// true means that the signal calls for a pass.
TEST(DriveRunLoop, ObserveTellsWhichSignalsCallForAPass) {
  LoopFixture f;
  run::Runner runner(f.inputs());
  const auto doc = doc_id(1);
  DriveState state;
  state.entries["notes/plan.md"] = {doc, rev_id(1), hash_of("x"), 0, 1};
  fs::create_directories(f.d.root.dir);
  // The state is saved after the runner was made, so the path found for the presence below must
  // come from a later read of the file.
  ASSERT_THAT(state.save(f.d.root.state_path()), vb::testing::IsOk());

  // A path outside the folder neither asks for a pass nor stays among the touched paths.
  EXPECT_FALSE(runner.observe(sig::Touched{"/elsewhere/a.md"}));
  EXPECT_TRUE(f.handle->take_touched().empty());
  EXPECT_TRUE(runner.observe(sig::Touched{f.d.path("notes/plan.md").string()}));
  EXPECT_EQ(f.handle->take_touched().size(), 1u);

  // Presence changes what is shown but no file, so it updates the status without asking for a
  // pass.
  EXPECT_FALSE(runner.observe(sig::Presence{std::make_unique<const events::DocumentPresenceEvent>(presence_of(doc))}));
  ASSERT_EQ(f.handle->snapshot()->editors.size(), 1u);
  EXPECT_EQ(f.handle->snapshot()->editors[0].path, "notes/plan.md");

  EXPECT_TRUE(runner.observe(sig::Notice{std::make_unique<const sig::DriveNotice>(
      sig::DriveNotice{0, vb::drive::NoticeKind::Shared, doc, user("bo"), std::nullopt, "edit"})}));
  ASSERT_EQ(f.handle->snapshot()->notices.size(), 1u);
  // The notice was sent with number 0; the handle gave it its own.
  EXPECT_EQ(f.handle->snapshot()->notices[0].seq, 1u);

  // A new revision may have to be pulled, so it calls for a pass.
  events::DocumentRevisionCreatedEvent rev{doc, rev_id(2), std::nullopt, hash_of("y"), user("bo"), {}, {}};
  EXPECT_TRUE(runner.observe(sig::RevisionCreated{std::make_unique<const events::DocumentRevisionCreatedEvent>(rev)}));
}

TEST(DriveRunLoop, FirstPassRunsAtOnceAndTheWatcherStartsOnceTheFolderExists) {
  LoopFixture f;
  f.store.put("notes/plan.md", "v1");
  f.start();
  ASSERT_TRUE(wait_until([&] { return f.handle->snapshot()->synced_at.has_value(); }));
  EXPECT_EQ(TempDrive::read(f.d.path("notes/plan.md")), "v1");
  // The folder was made by that pass; the watcher comes with the next one.
  EXPECT_EQ(f.watchers->load(), 0);
  // No timer will fire soon, so the second pass has to be asked for. It finds the folder in place
  // and can start the watcher.
  f.handle->wake();
  ASSERT_TRUE(wait_until([&] { return f.watchers->load() == 1; }));
}

// A stream that lost its folder at once, as when the Drive folder is deleted.
struct EndedStream final : vb::drive::watcher::EventStream {
  // Reporting the end from the start makes the watcher count as finished as soon as it runs.
  bool ended() const override { return true; }
};

// The folder is made beforehand, so the first pass can already start a watcher. The next pass has
// to notice that its stream has ended and start another, which the count of two shows.
TEST(DriveRunLoop, AWatcherWhoseFolderWentAwayIsStartedAgain) {
  LoopFixture f;
  fs::create_directories(f.d.root.dir);
  auto in = f.inputs();
  auto started = std::make_shared<std::atomic<int>>(0);
  in.start_watcher = [started](const vb::drive::DriveRoot& root, const std::shared_ptr<DriveHandle>& handle) {
    ++*started;
    vb::drive::watcher::Options options;
    // Puts the ended stream in place of the system's file events, while the rest of the watcher is
    // the real one.
    options.stream = [](const fs::path&, vb::drive::watcher::RawSink) {
      return std::expected<std::unique_ptr<vb::drive::watcher::EventStream>, vb::drive::watcher::WatchError>(
          std::make_unique<EndedStream>());
    };
    auto running = vb::drive::watcher::start(root.dir, handle, std::move(options));
    return running ? std::move(*running) : nullptr;
  };
  f.h.start(run::run_loop(std::move(in)));
  ASSERT_TRUE(wait_until([&] { return started->load() == 1; }));
  f.handle->wake();
  EXPECT_TRUE(wait_until([&] { return started->load() == 2; }));
}

TEST(DriveRunLoop, SignalsStartPassesAndEditsGetABeacon) {
  LoopFixture f;
  const auto plan = f.store.put("notes/plan.md", "v1");
  f.start();
  ASSERT_TRUE(wait_until([&] { return f.handle->snapshot()->synced_at.has_value(); }));

  // An agent edits the file: the edit is committed and its document announced.
  f.d.put("notes/plan.md", "v2 by an agent");
  // The fixture has no real watcher, so the edit has to be announced by hand.
  f.signals->send(sig::Touched{f.d.path("notes/plan.md").string()});
  ASSERT_TRUE(wait_until([&] { return !f.store.presence_bodies().empty(); }));
  // Read without waiting: once the beacon has arrived, the edit must already be in the store, so
  // the commit has to come before the beacon.
  EXPECT_EQ(f.store.at("notes/plan.md")->content, "v2 by an agent");
  EXPECT_EQ(f.store.presence_bodies()[0],
            R"({"document_id":")" + plan.id + R"(","state":"editing","source_kind":"bridge","source_ref":"device-1"})");

  // A revision made elsewhere and announced on the stream is pulled at once.
  auto v3 = f.store.put("notes/plan.md", "v3 from the web");
  // The ids and the digest are taken from the store's own answer, so the event agrees with what
  // the gateway will report. It carries no content; the pass it triggers has to fetch that.
  events::DocumentRevisionCreatedEvent rev{*DocumentId::try_new(plan.id),
                                           *DocumentRevisionId::try_new(v3.revision),
                                           std::nullopt,
                                           *ContentHash::try_new(v3.sha256),
                                           user("bo"),
                                           {},
                                           {}};
  f.signals->send(sig::RevisionCreated{std::make_unique<const events::DocumentRevisionCreatedEvent>(rev)});
  EXPECT_TRUE(wait_until([&] { return TempDrive::read(f.d.path("notes/plan.md")) == "v3 from the web"; }));
}

TEST(DriveRunLoop, NoRequestWhileTheUserMustSignIn) {
  LoopFixture f;
  f.store.put("a.md", "a");
  // The latch is engaged before the loop starts, so even the first pass has to hold back.
  f.h.cache->latch().engage("signed out");
  f.start();
  f.handle->wake();
  f.signals->send(sig::Notice{std::make_unique<const sig::DriveNotice>(
      sig::DriveNotice{0, vb::drive::NoticeKind::Shared, doc_id(1), user("bo"), std::nullopt, std::nullopt})});
  // The notice is still queued; no request is made.
  ASSERT_TRUE(wait_until([&] { return !f.handle->snapshot()->notices.empty(); }));
  // The notice sent last has been handled by now, so the loop is known to be running and the empty
  // list does not just mean that it was slow to start.
  EXPECT_TRUE(f.h.gateway.requests().empty());
  f.h.cache->latch().release();
  // Releasing the latch is followed by a wake-up, because the next tick is an hour away.
  f.handle->wake();
  ASSERT_TRUE(wait_until([&] { return f.handle->snapshot()->synced_at.has_value(); }));
  // One bearer in the whole test means that none was fetched while the latch was engaged.
  EXPECT_EQ(f.h.bearers->load(), 1);
}

TEST(DriveRunLoop, StoreOffTurnsTheDriveOffWithoutAWarning) {
  LoopFixture f;
  f.store.put("a.md", "a");
  f.start();
  ASSERT_TRUE(wait_until([&] { return f.handle->snapshot()->server_enabled; }));
  // Capturing begins after the first good pass, so the check below is about the pass that meets
  // the disabled store.
  Capture logs;
  f.store.set_disabled(true);
  f.handle->wake();
  ASSERT_TRUE(wait_until([&] { return !f.handle->snapshot()->server_enabled; }));
  // A store that is switched off is a setting and not a failure: it shows as server_enabled being
  // false, with neither a warning nor a last error.
  EXPECT_TRUE(logs.with_message("drive sync cycle failed").empty());
  EXPECT_FALSE(f.handle->snapshot()->last_error);
  // The loop keeps running while the drive is off, so the next wake-up is enough to turn it on
  // again.
  f.store.set_disabled(false);
  f.handle->wake();
  EXPECT_TRUE(wait_until([&] { return f.handle->snapshot()->server_enabled; }));
}

TEST(DriveRunLoop, RefusedBearerIsDroppedAndShownAsTheLastError) {
  LoopFixture f;
  f.store.put("a.md", "a");
  // The refusal is given once; later manifest requests reach the store and can succeed.
  f.h.gateway.once("GET", "/v1/bridge/drive/manifest", vq_test_gateway::Reply::text(401, ""));
  Capture logs;
  f.start();
  ASSERT_TRUE(wait_until([&] { return f.handle->snapshot()->last_error.has_value(); }));
  EXPECT_EQ(*f.handle->snapshot()->last_error, "gateway rejected the credential at /v1/bridge/drive/manifest");
  EXPECT_EQ(logs.with_message("drive sync cycle failed").size(), 1u);
  // A bearer refused while fresh also asks the user to sign in again.
  EXPECT_FALSE(f.h.cache->has_entry());
  EXPECT_TRUE(f.h.cache->latch().engaged());
  // The order matters: a wake-up while the latch is engaged leads to no request, so the latch has
  // to be released first.
  f.h.cache->latch().release();
  f.handle->wake();
  ASSERT_TRUE(wait_until([&] { return f.handle->snapshot()->synced_at.has_value(); }));
  EXPECT_EQ(f.h.bearers->load(), 2);  // the refused bearer was not used again
  EXPECT_FALSE(f.handle->snapshot()->last_error);
}

TEST(DriveRunLoop, AClosedSignalChannelLeavesTicksAndWakeUps) {
  LoopFixture f;
  f.store.put("a.md", "a");
  Capture logs;
  f.start();
  ASSERT_TRUE(wait_until([&] { return f.handle->snapshot()->synced_at.has_value(); }));
  // Destroying the sending end closes the channel under the running loop.
  f.signals.reset();
  ASSERT_TRUE(
      wait_until([&] { return logs.with_message("drive signal channel closed; the loop polls only").size() == 1; }));
  // Clears the requests made so far, so the count below belongs to the pass after the wake-up.
  f.h.gateway.reset_counters();
  f.handle->wake();
  EXPECT_TRUE(wait_until([&] { return f.h.requests_under("/v1/bridge/drive/changes") == 1; }));
  // Still one message after a further pass: the loop must stop waiting on the closed channel,
  // which would otherwise report its end again and again.
  EXPECT_EQ(logs.with_message("drive signal channel closed; the loop polls only").size(), 1u);
}

}  // namespace
