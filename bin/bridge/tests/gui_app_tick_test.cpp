// The housekeeping tick, driven by a clock the test moves: probes by age, the
// resume from sleep, the one automatic sync, the first-use time-out, the drive
// notices and the statistics push.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>

#include "drive_test_support.hpp"
#include "gui_app_test_support.hpp"

namespace vb = veltranquist_bridge;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
using vb::gui::state::GatewayStatus;
using vb::gui_test::AppFixture;
using vb::gui_test::UiEvent;
using Call = vb::gui::platform::testing::FakeDesktop::Call;
using vb::install::update_gate::Trigger;
using veltranquist_models::HostKind;
namespace dt = vb::drive_test;

namespace {

std::size_t count(const std::vector<std::string>& kinds, std::string_view kind) {
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

// The host probes a tick posted, in order.
std::vector<HostKind> probed_hosts(std::vector<UiEvent>& events) {
  // Host events other than probe requests are passed over. Each probe found must name the tick as
  // its cause and carry no reply_to.
  std::vector<HostKind> out;
  for (const auto& e : events) {
    const auto* host = e.as<UiEvent::Host>();
    if (host == nullptr) continue;
    if (const auto* p = std::get_if<vb::gui::hosts::HostUiEvent::ProbeRequested>(&host->event.value)) {
      EXPECT_EQ(p->cause, vb::gui::hosts::ProbeCause::Tick);
      EXPECT_FALSE(p->reply_to);
      out.push_back(p->host_id);
    }
  }
  return out;
}

// Keeps the registry's order. The tests compare whole vectors with it, so the order of the probes
// is checked as well as the set.
std::vector<HostKind> registered() {
  std::vector<HostKind> out;
  for (const auto* host : vb::integration::registry::host_apps()) out.push_back(host->id());
  return out;
}

// A host event wraps another event, and the inner kind is the one reported. This lets a test tell
// a proxy probe from a probe of a host.
std::vector<std::string> kinds_of(std::vector<UiEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const auto* host = e.as<UiEvent::Host>();
    out.emplace_back(host ? host->event.kind() : e.kind());
  }
  return out;
}

// Everything probed just now, so only what a test changes is stale.
void all_fresh(AppFixture& f) {
  // Sets the gateway as reachable and replaces each host's snapshot with a blank one that holds
  // only the probe time. The times come from unix_now, so a test that moves that clock far enough
  // must call this again to keep probes from falling due.
  auto snap = f.app->state()->snap_mut();
  snap->gateway_status = GatewayStatus::Reachable{5};
  snap->last_probe_at_unix = f.unix_now;
  for (auto kind : registered()) {
    vb::integration::HostAppSnapshot probed;
    probed.probed_at_unix = f.unix_now;
    snap->hosts.entry(kind).snapshot = probed;
  }
  snap->hosts.proxy.probed_at_unix = f.unix_now;
}

// Runs one round of housekeeping and drains the queue. Anything an earlier step left there is
// returned too. The requests are not dispatched, so a test that wants a probe to count as running
// must mark it itself.
std::vector<UiEvent> tick(AppFixture& f) {
  f.app->about_to_wait(f.loop);
  return f.posted();
}

// A new state has no probe times, and a missing time counts as due. The statistics event is absent
// because mono has not moved since the app was built.
TEST(GuiTick, AFirstTickProbesEverythingAndSleepsAtMostASecond) {
  AppFixture f;
  auto events = tick(f);
  const auto kinds = kinds_of(events);
  EXPECT_EQ(count(kinds, "GatewayProbeRequested"), 1u);
  EXPECT_EQ(probed_hosts(events), registered());
  EXPECT_EQ(count(kinds, "ProxyProbeRequested"), 1u);
  EXPECT_EQ(count(kinds, "ProxyStatsTick"), 0u) << "no second has passed";
  EXPECT_EQ(f.loop.last_wait, std::chrono::milliseconds(1000));
}

// With no verified identity the automatic sync stays out of play, so fresh probe times are enough
// for an empty queue.
TEST(GuiTick, TheSteadyStatePostsNothing) {
  AppFixture f;
  all_fresh(f);
  EXPECT_TRUE(tick(f).empty());
}

// The limit is 30 s and inclusive: an age of 29 posts nothing, an age of 30 posts one gateway
// probe.
TEST(GuiTick, GatewayProbeAge) {
  AppFixture f;
  all_fresh(f);
  f.app->state()->snap_mut()->last_probe_at_unix = f.unix_now - 29;
  EXPECT_TRUE(tick(f).empty()) << "29 s old is fresh";
  f.app->state()->snap_mut()->last_probe_at_unix = f.unix_now - 30;
  auto events = tick(f);
  EXPECT_EQ(kinds_of(events), std::vector<std::string>{"GatewayProbeRequested"});

  // The times are unsigned, so a plain subtraction would wrap round to a huge age and start a
  // probe. The age has to be held at zero instead.
  f.app->state()->snap_mut()->last_probe_at_unix = f.unix_now + 500;
  EXPECT_TRUE(tick(f).empty()) << "a probe time in the future counts as just now";

  f.app->state()->snap_mut()->last_probe_at_unix.reset();
  // kinds_of takes a non-const reference, which a temporary cannot bind to. Dereferencing the
  // unique_ptr gives an lvalue that lives until the end of the expression.
  EXPECT_EQ(kinds_of(*std::make_unique<std::vector<UiEvent>>(tick(f))),
            std::vector<std::string>{"GatewayProbeRequested"});

  // An age of 3000 s is far past the limit, so only the running probe can keep the tick quiet.
  f.app->state()->snap_mut()->last_probe_at_unix = f.unix_now - 3000;
  f.app->state()->mark_probing();
  EXPECT_TRUE(tick(f).empty()) << "not while a probe runs";
}

TEST(GuiTick, HostAndProxyProbeAge) {
  AppFixture f;
  all_fresh(f);
  // Only the first registered host is made stale. The expected list of one shows that each host's
  // age is judged by itself.
  const auto host = registered().front();
  f.app->state()->snap_mut()->hosts.entry(host).snapshot->probed_at_unix = f.unix_now - 29;
  EXPECT_TRUE(tick(f).empty());
  f.app->state()->snap_mut()->hosts.entry(host).snapshot->probed_at_unix = f.unix_now - 30;
  auto events = tick(f);
  EXPECT_EQ(probed_hosts(events), std::vector<HostKind>{host});
  // Starting the probe is enough to quiet the tick, before any result has come in.
  f.app->state()->begin_host_probe(host, false);
  EXPECT_TRUE(tick(f).empty()) << "not while its probe runs";

  // The host's probe still counts as running here, so the proxy's is the only event expected.
  f.app->state()->snap_mut()->hosts.proxy.probed_at_unix = f.unix_now - 30;
  events = tick(f);
  EXPECT_EQ(kinds_of(events), std::vector<std::string>{"ProxyProbeRequested"});
  f.app->state()->mark_proxy_probing();
  EXPECT_TRUE(tick(f).empty());
}

// A resume is seen as a long gap in mono between two ticks. unix_now stays put throughout, so the
// probe times remain fresh and the probes after the ten minutes come from the resume alone.
TEST(GuiTick, AResumeFromSleepReprobesEverything) {
  AppFixture f;
  all_fresh(f);
  f.app->state()->snap_mut()->verified_identity = vb::gui::state::VerifiedIdentity{"a@example.com"};
  // This tick gives the app the earlier reading that the next gap is measured from.
  tick(f);
  ASSERT_EQ(f.gate->triggers, std::vector<Trigger>{Trigger::Schedule});

  f.mono += 10min;
  auto events = tick(f);
  EXPECT_THAT(f.activity_lines(), Contains("resumed from sleep — re-probing gateway and hosts"));
  EXPECT_EQ(probed_hosts(events), registered());
  const auto kinds = kinds_of(events);
  EXPECT_EQ(count(kinds, "GatewayProbeRequested"), 1u);
  EXPECT_EQ(f.gate->triggers.back(), Trigger::Wake) << "the update gate hears it follows a resume";

  // A gap of 59 s is too short to count as a resume, so the gate is told Schedule again.
  f.mono += 59s;
  tick(f);
  EXPECT_EQ(f.gate->triggers.back(), Trigger::Schedule);

  // By unix_now the gateway's last probe is still fresh, so age asks for nothing. What is checked
  // is the longer gap against a gateway probe that is already running.
  f.mono += 60s;
  f.app->state()->mark_probing();
  events = tick(f);
  EXPECT_EQ(count(kinds_of(events), "GatewayProbeRequested"), 0u) << "no gateway probe while one runs";
}

// The same fixture goes through three states: no identity, an identity with an update ready, and
// an identity with the current version. Only the last one reaches the gate, so it holds exactly
// one trigger at the end.
TEST(GuiTick, TheUpdateGateIsAskedOnlyWhenSignedInAndIdle) {
  AppFixture f;
  all_fresh(f);
  tick(f);
  EXPECT_TRUE(f.gate->triggers.empty()) << "no identity";
  f.app->state()->snap_mut()->verified_identity = vb::gui::state::VerifiedIdentity{"a@example.com"};
  f.app->state()->set_update_state(vb::update::UpdateUiState::Ready{"2.0"});
  tick(f);
  EXPECT_TRUE(f.gate->triggers.empty()) << "an update is ready";
  f.app->state()->set_update_state(vb::update::UpdateUiState::Current{});
  tick(f);
  EXPECT_EQ(f.gate->triggers.size(), 1u);
}

TEST(GuiTick, ExactlyOneAutomaticSyncPerRun) {
  AppFixture f;
  all_fresh(f);
  {
    // The inner scope gives up the write handle before the tick works on the state.
    auto snap = f.app->state()->snap_mut();
    snap->verified_identity = vb::gui::state::VerifiedIdentity{"a@example.com"};
    snap->token_file_present = true;
  }
  auto events = tick(f);
  // The sync is the only event. The gate is asked in this tick as well, but its refusal posts
  // nothing.
  EXPECT_EQ(kinds_of(events), std::vector<std::string>{"SyncRequested"});
  EXPECT_FALSE(events[0].as<UiEvent::SyncRequested>()->reply_to);
  EXPECT_THAT(f.activity_lines(), Contains("auto-sync on startup (rehydrating managed MCP registry)…"));

  // The gateway goes down for one tick and then comes back through all_fresh, with the identity
  // and token file still present. The conditions of the first sync hold again, yet it must not
  // repeat.
  f.app->state()->snap_mut()->gateway_status = GatewayStatus::Unreachable{"down"};
  tick(f);
  all_fresh(f);
  events = tick(f);
  EXPECT_EQ(count(kinds_of(events), "SyncRequested"), 0u) << "never a second time, whatever happened since";
}

// Each tick lacks one condition: first the token file is missing, then it is there but a sync is
// in flight.
TEST(GuiTick, NoAutomaticSyncWithoutTheTokenFileOrWhileOneRuns) {
  AppFixture f;
  all_fresh(f);
  f.app->state()->snap_mut()->verified_identity = vb::gui::state::VerifiedIdentity{"a@example.com"};
  EXPECT_TRUE(tick(f).empty());
  f.app->state()->snap_mut()->token_file_present = true;
  f.app->state()->set_sync_in_flight(true);
  EXPECT_TRUE(tick(f).empty());
  // Skipped ticks do not use up the one automatic sync, so it can still run once the conditions
  // are met.
  EXPECT_FALSE(f.app->auto_sync_done());
}

TEST(GuiTick, FirstUseTimesOutAfterFiveMinutes) {
  using S = vb::gui::first_run::StepStatus;
  using P = vb::gui::first_run::FirstRunPhase;
  // The outcome depends on whether one host got as far as Done. With Codex done the run ends as
  // Complete, with Codex skipped as Failed, while Hermes is still installing in both runs.
  for (const bool one_installed : {true, false}) {
    SCOPED_TRACE(one_installed);
    AppFixture f;
    all_fresh(f);
    f.app->state()->begin_first_run({{HostKind::Codex, "Codex"}, {HostKind::Hermes, "Hermes"}}, f.unix_now);
    f.app->state()->set_first_run_host(HostKind::Codex, one_installed ? S::Done : S::Skipped, std::nullopt);
    f.app->state()->set_first_run_host(HostKind::Hermes, S::Installing, std::nullopt);
    // 299 s after the start the run is still active; the next second makes 300 and ends it. The
    // probe times are renewed after each move so that no probe falls due in the same tick.
    f.unix_now += 299;
    all_fresh(f);
    tick(f);
    EXPECT_TRUE(f.app->state()->first_run_active());

    f.unix_now += 1;
    all_fresh(f);
    tick(f);
    const auto run = f.app->state()->snapshot().first_run;
    EXPECT_FALSE(run.active);
    EXPECT_EQ(run.phase, one_installed ? P::Complete : P::Failed);
    EXPECT_EQ(run.hosts[0].status, one_installed ? S::Done : S::Skipped) << "a finished step is kept";
    EXPECT_EQ(run.hosts[1].status, S::Failed);
    EXPECT_EQ(run.hosts[1].error, "timed out after 300s");
    const auto log = f.activity();
    ASSERT_GE(log.size(), 2u);
    // The time-out writes two lines, the warning and then the outcome, so the warning is the last
    // but one. The size check above comes first because size() - 2 would wrap on a shorter log.
    const auto& warning = log[log.size() - 2];
    EXPECT_EQ(warning.line, "First use: setup timed out; continuing with what succeeded.");
    EXPECT_EQ(warning.level, vb::activity::LogLevel::Warn);
    EXPECT_EQ(log.back().line, one_installed ? "First use: setup complete."
                                             : "First use: setup failed — see the errors above, then retry.");
  }
}

// The second is counted from the last statistics event, and before the first one from the app's
// start. After an event, another tick at the same time posts nothing, 999 ms is still too early,
// and one more millisecond is enough.
TEST(GuiTick, StatisticsOncePerSecond) {
  AppFixture f;
  all_fresh(f);
  f.mono += 1s;
  EXPECT_EQ(kinds_of(*std::make_unique<std::vector<UiEvent>>(tick(f))), std::vector<std::string>{"ProxyStatsTick"});
  EXPECT_TRUE(tick(f).empty());
  f.mono += 999ms;
  EXPECT_TRUE(tick(f).empty());
  f.mono += 1ms;
  EXPECT_EQ(kinds_of(*std::make_unique<std::vector<UiEvent>>(tick(f))), std::vector<std::string>{"ProxyStatsTick"});
}

vb::drive::ConflictNotice conflict(std::string path) { return {path, path + " (conflict)", dt::rev_id(1), {}}; }

vb::drive::QueuedNotice shared_notice(unsigned doc) {
  return {0, vb::drive::NoticeKind::Shared, dt::doc_id(doc), dt::user("ann"), std::nullopt, "edit"};
}

// The desktop's list of calls is not cleared by reading it. The counts in the tests are therefore
// totals since the fixture was built, not new notifications since the last look.
std::vector<Call> notifications(AppFixture& f) {
  std::vector<Call> out;
  for (const auto& c : f.desktop->calls())
    if (c.what == "notify") out.push_back(c);
  return out;
}

// Several conflicts that arrive together give one notification, which names the last in the list:
// b.md here, not a.md. The signal stays spent until a tick has seen the list empty.
TEST(GuiTickDrive, ConflictsNotifyOnceUntilTheyClear) {
  AppFixture f;
  all_fresh(f);
  // The window must be open for this test, since the drive.changed message is looked for among its
  // web view's scripts.
  f.open_window();
  auto& drive = f.context->drive();
  drive.update([](vb::drive::DriveStatus& s) {
    s.server_enabled = true;
    s.conflicts = {conflict("a.md"), conflict("b.md")};
  });
  tick(f);
  const auto title = vb::i18n::t("drive-conflict-title");
  EXPECT_EQ(title, "Drive kept your edit");
  EXPECT_EQ(
      notifications(f),
      (std::vector<Call>{{"notify", title, "b.md changed elsewhere; your version is saved as b.md (conflict)."}}));
  EXPECT_THAT(f.scripts(), Contains(::testing::HasSubstr("\"drive.changed\"")));

  tick(f);
  // An unrelated field changes, so the drive status is new while its conflicts are the same.
  drive.update([](vb::drive::DriveStatus& s) { s.pending_uploads = 3; });
  tick(f);
  EXPECT_EQ(notifications(f).size(), 1u) << "no second notification while conflicts stay";

  // The tick after the clearing lets the app see a status without conflicts. Only then does c.md
  // count as a new case and bring the total to two.
  drive.update([](vb::drive::DriveStatus& s) { s.conflicts.clear(); });
  tick(f);
  drive.update([](vb::drive::DriveStatus& s) { s.conflicts = {conflict("c.md")}; });
  tick(f);
  ASSERT_EQ(notifications(f).size(), 2u);
  EXPECT_THAT(notifications(f)[1].second, ::testing::StartsWith("c.md changed elsewhere"));
}

// Both editors share one notification that gives their number. A later status change with the same
// editors adds nothing.
TEST(GuiTickDrive, EditorsNotifyOnce) {
  AppFixture f;
  all_fresh(f);
  f.context->drive().update([](vb::drive::DriveStatus& s) {
    s.server_enabled = true;
    for (unsigned i = 1; i <= 2; ++i) {
      s.editors.push_back({dt::doc_id(i),
                           dt::user("bob"),
                           std::nullopt,
                           {},
                           veltranquist_models::documents::drive::PresenceState::Editing,
                           {}});
    }
  });
  tick(f);
  EXPECT_EQ(notifications(f),
            (std::vector<Call>{{"notify", "Someone is editing", "2 Drive documents are being edited right now."}}));
  f.context->drive().update([](vb::drive::DriveStatus& s) { s.pending_uploads = 1; });
  tick(f);
  EXPECT_EQ(notifications(f).size(), 1u);
}

TEST(GuiTickDrive, EachNewNoticeIsShownOnceInOrder) {
  AppFixture f;
  all_fresh(f);
  auto& drive = f.context->drive();
  // Notices are not merged as conflicts and editors are: three queued before one tick give three
  // notifications, oldest first.
  for (unsigned doc = 1; doc <= 3; ++doc) drive.push_notice(shared_notice(doc));
  tick(f);
  auto shown = notifications(f);
  ASSERT_EQ(shown.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(shown[i].first, "A document was shared with you");
    // Documents are numbered from 1 and the list from 0, so shown[0] must name document 1.
    EXPECT_EQ(shown[i].second, "ann shared " + dt::uuid_text(static_cast<unsigned>(i + 1)) + " with you (edit).");
  }
  drive.update([](vb::drive::DriveStatus& s) { s.pending_uploads = 2; });
  tick(f);
  EXPECT_EQ(notifications(f).size(), 3u) << "the next change shows none of them again";
  drive.push_notice(shared_notice(4));
  tick(f);
  ASSERT_EQ(notifications(f).size(), 4u);
  EXPECT_THAT(notifications(f)[3].second, ::testing::HasSubstr(dt::uuid_text(4)));
}

// Builds one status up step by step, so each text also shows which field wins over those set
// before it.
TEST(GuiTickDrive, TheTrayLine) {
  vb::drive::DriveStatus status;
  EXPECT_EQ(vb::gui::app::drive_line_text(status), "Drive: off");
  status.server_enabled = true;
  EXPECT_EQ(vb::gui::app::drive_line_text(status), "Drive: syncing");
  status.synced_at = vb::drive::status::Clock::now();
  EXPECT_EQ(vb::gui::app::drive_line_text(status), "Drive: synced");
  status.editors.push_back({dt::doc_id(1),
                            dt::user("bob"),
                            std::nullopt,
                            {},
                            veltranquist_models::documents::drive::PresenceState::Editing,
                            {}});
  status.editors.push_back({dt::doc_id(2),
                            dt::user("cy"),
                            std::nullopt,
                            {},
                            veltranquist_models::documents::drive::PresenceState::Viewing,
                            {}});
  // Of the two editors only the one in the Editing state is counted; the viewer is left out.
  EXPECT_EQ(vb::gui::app::drive_line_text(status), "Drive: synced · 1 editing");
  // synced_at is still set, so this shows that an error takes precedence over a finished sync.
  status.last_error = "offline";
  status.editors.clear();
  EXPECT_EQ(vb::gui::app::drive_line_text(status), "Drive: sync failing");
}

// Each signal is remembered separately. Three calls give two notifications because the repeat is
// dropped, and clearing GatewayUnreachable lets that signal through once more.
TEST(GuiNotify, OnceUntilCleared) {
  AppFixture f;
  using vb::gui::notify::Signal;
  f.app->notify_once(Signal::GatewayUnreachable, "t", "b");
  f.app->notify_once(Signal::GatewayUnreachable, "t", "b");
  f.app->notify_once(Signal::McpAuth, "m", "n");
  EXPECT_EQ(notifications(f).size(), 2u);
  f.app->clear_signal(Signal::GatewayUnreachable);
  f.app->notify_once(Signal::GatewayUnreachable, "t", "b");
  EXPECT_EQ(notifications(f).size(), 3u);
}

TEST(GuiTermination, EachInterruptPostsQuit) {
  auto queue = std::make_shared<vb::gui::EventQueue>();
  // The handlers must be in place before the signals are raised, as the default action of SIGINT
  // would end the test process. The proxy has no waker, so the events only wait in the queue.
  ASSERT_TRUE(vb::gui::install_termination_handlers(vb::gui::UiEventProxy(queue, nullptr)));
  std::raise(SIGINT);
  std::raise(SIGINT);
  std::vector<std::string> kinds;
  // The events may arrive some time after the signal, so the queue is polled for up to 500 rounds
  // of 10 ms, about five seconds. Each take empties it, which is why the kinds are gathered across
  // rounds.
  for (int i = 0; i < 500 && kinds.size() < 2; ++i) {
    for (const auto& e : queue->take_all()) kinds.emplace_back(e.kind());
    if (kinds.size() < 2) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"Quit", "Quit"}));
}

}  // namespace
