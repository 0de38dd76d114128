// The first-use flow: sign-in's sync, then every enabled agent probed,
// generated and installed, a second sync for agents set up after the first,
// and the end (complete or failed) with its record; a cancelled sync goes
// back to pending.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/first_run/record.hpp>
#include <veltranquist_bridge/last_sync.hpp>

#include "gui_hosts_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace fr = vb::gui::first_run::handlers;
using ::testing::Contains;
using ::testing::ElementsAre;
using vb::gui::first_run::FirstRunPhase;
using vb::gui::first_run::StepStatus;
using vb::gui::hosts::HostUiEvent;
using vb::gui::hosts::ProbeCause;
using vb::gui_test::AppFixture;
using vb::gui_test::UiEvent;
using vb::integration::HostAppSnapshot;
using vb::integration::ProfileState;
using veltranquist_models::HostKind;
namespace gt = vb::gui_test;

namespace {

// Puts the application at the point where the first-use run has begun: the window is open, the
// synced record names the enabled agents, and the run has its list. The two lists are separate, so
// an agent can be part of the run without being enabled.
struct FirstUse : AppFixture {
  explicit FirstUse(std::vector<HostKind> enabled, std::vector<std::pair<HostKind, std::string>> agents = {
                                                       {HostKind::Codex, "Codex"}, {HostKind::Hermes, "Hermes"}}) {
    open_window();
    // Throws away what opening the window has queued, so the tests see only events from the steps
    // they take themselves.
    posted();
    vb::last_sync::LastSyncState record;
    record.gateway =
        veltranquist_identifiers::ValidatedUrl::try_new(vb::config::profile::gateway_url_or_default(std::nullopt))
            .value();
    record.enabled_hosts = std::move(enabled);
    // The list of enabled agents is read from this file when a sync result arrives, so it has to
    // be written before a test reports one.
    EXPECT_TRUE(vb::last_sync::write_last_sync(home.metadata_dir() / "last-sync.json", record));
    app->state()->begin_first_run(agents, unix_now);
  }

  // Returns a copy, so a value kept in a test does not follow later events and has to be fetched
  // again.
  vb::gui::first_run::FirstRunState run() { return app->state()->snapshot().first_run; }
  StepStatus step(HostKind host) {
    for (const auto& h : run().hosts) {
      if (h.host == host) return h.status;
    }
    // Records the failure without ending the test; the value returned below only lets the caller
    // carry on.
    ADD_FAILURE() << "no such agent in the run";
    return StepStatus::Pending;
  }
  // The per-agent probe result for `host`, as its probe job would post it.
  void probed(HostKind host, vb::verdict::AppInstallState installed) {
    // The result has to carry the sequence number handed out for this probe, so a probe is begun
    // here just to obtain one.
    const auto seq = *app->state()->begin_host_probe(host, false);
    auto s = std::make_unique<HostAppSnapshot>();
    s->host_id = host;
    // With no profile in place, an installed agent still needs one, which is what sends the run on
    // to generating it.
    s->profile_state = ProfileState::Absent{};
    s->app_installed = installed;
    s->host_running = false;
    dispatch(UiEvent(HostUiEvent::ProbeFinished{host, seq, ProbeCause::Tick, std::move(s), std::nullopt}));
  }
  std::vector<std::string> host_event_kinds() {
    std::vector<std::string> out;
    // Reading the events takes them out of the queue, so a second call sees only what was posted
    // in between.
    for (const auto& e : gt::posted_host_events(*this)) out.emplace_back(e.kind());
    return out;
  }
  json::value last_progress() {
    auto all = gt::pushes(*this, "setup.progress");
    EXPECT_FALSE(all.empty());
    // An empty list gives a null value, because back() must not be called on an empty vector.
    return all.empty() ? json::value() : all.back();
  }
};

TEST(GuiFirstRun, AFailedSyncSkipsEveryAgentAndTheRunFails) {
  FirstUse f({HostKind::Codex, HostKind::Hermes});
  // Only marks the sync step as running and queues the request. No sync takes place in these
  // tests; the outcome is reported by hand through on_sync_result.
  fr::request_sync(*f.app);
  EXPECT_EQ(f.run().sync, StepStatus::Installing);
  EXPECT_EQ(f.posted_kinds(), std::vector<std::string>{"SyncRequested"});
  // The first flag says that the sync was cancelled, the second that it succeeded. Both false
  // means an ordinary failure.
  fr::on_sync_result(*f.app, false, false);
  const auto run = f.run();
  EXPECT_FALSE(run.active);
  EXPECT_TRUE(run.done);
  EXPECT_EQ(run.phase, FirstRunPhase::Failed);
  EXPECT_EQ(run.sync, StepStatus::Failed);
  // Both agents are enabled in the record, yet after a failed sync they are skipped with the same
  // text as agents that are not enabled.
  for (const auto& h : run.hosts) {
    EXPECT_EQ(h.status, StepStatus::Skipped);
    EXPECT_EQ(h.error, "not enabled on this instance");
  }
  EXPECT_THAT(f.activity_lines(), Contains("[codex] not enabled on this instance — skipped"));
  EXPECT_EQ(f.activity().back().line, "First use: setup failed — see the errors above, then retry.");
  EXPECT_EQ(f.activity().back().level, vb::activity::LogLevel::Error);
  const auto progress = f.last_progress();
  EXPECT_EQ(progress.at("phase"), "failed");
  // The run's own error stays null here. The reasons stand with the agents and in the activity
  // log.
  EXPECT_TRUE(progress.at("error").is_null());
  EXPECT_EQ(progress.at("hosts").at(0), json::parse(R"({"host_id":"codex","display_name":"Codex","status":"skipped",
                            "error":"not enabled on this instance"})"));
  // The outcome is read back from disk, so it is the stored record that is checked and not the
  // state in memory.
  const auto record = vb::gui::first_run::record::read();
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->sync_ok);
  EXPECT_EQ(record->known_host_outcomes().size(), 2u);
}

TEST(GuiFirstRun, ACancelledSyncGoesBackToPendingAndKeepsTheRun) {
  FirstUse f({HostKind::Codex});
  fr::request_sync(*f.app);
  f.posted();
  // Cancelled is told apart from failed by the first flag alone, as the second is false in both
  // cases. Here the run stays active, so it can ask for the sync again.
  fr::on_sync_result(*f.app, true, false);
  const auto run = f.run();
  EXPECT_TRUE(run.active);
  EXPECT_EQ(run.sync, StepStatus::Pending);
  EXPECT_FALSE(run.sync_ok);
  EXPECT_EQ(f.step(HostKind::Codex), StepStatus::Pending) << "no agent is touched";
  EXPECT_EQ(f.activity().back().line, "First use: sync cancelled — retry when you are ready.");
  EXPECT_EQ(f.last_progress().at("sync"), "pending");
  EXPECT_TRUE(f.posted().empty()) << "the user retries";
}

TEST(GuiFirstRun, AnEnabledAgentIsProbedGeneratedInstalledThenSyncedAgain) {
  FirstUse f({HostKind::Codex, HostKind::Hermes});
  fr::request_sync(*f.app);
  f.posted();
  fr::on_sync_result(*f.app, false, true);
  EXPECT_EQ(f.run().phase, FirstRunPhase::Probing);
  EXPECT_EQ(f.step(HostKind::Codex), StepStatus::Probing);
  EXPECT_THAT(f.host_event_kinds(), Contains("ProbeRequested")) << "every agent is probed again";

  // Hermes drops out first. The run must not end on that, because Codex is still waiting for its
  // probe.
  f.probed(HostKind::Hermes, vb::verdict::AppInstallState::NotInstalled);
  EXPECT_EQ(f.step(HostKind::Hermes), StepStatus::Skipped);
  EXPECT_THAT(f.activity_lines(), Contains("[hermes] not installed on this machine — skipped"));

  // The last outstanding probe has now arrived, so the phase moves from probing to installing, and
  // one event asks for the Codex profile.
  f.probed(HostKind::Codex, vb::verdict::AppInstallState::Installed);
  EXPECT_EQ(f.step(HostKind::Codex), StepStatus::Generating);
  EXPECT_EQ(f.run().phase, FirstRunPhase::Installing);
  auto events = gt::posted_host_events(f);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<HostUiEvent::ProfileGenerateRequested>(events[0].value));

  f.dispatch(UiEvent(HostUiEvent::ProfileGenerateFinished{
      HostKind::Codex, vb::integration::host_app::GeneratedProfile{"/tmp/codex.toml", 99, "p", "q"}, std::nullopt}));
  EXPECT_EQ(f.step(HostKind::Codex), StepStatus::Installing);
  events = gt::posted_host_events(f);
  ASSERT_EQ(events.size(), 1u);
  const auto* install = std::get_if<HostUiEvent::ProfileInstallRequested>(&events[0].value);
  ASSERT_NE(install, nullptr);
  // The path from the generation result is handed on unchanged, so the file installed is the one
  // just generated.
  EXPECT_EQ(install->path, "/tmp/codex.toml");

  f.dispatch(UiEvent(HostUiEvent::ProfileInstallFinished{
      HostKind::Codex, vb::gui::hosts::events::ProfileInstallOutcome{"/tmp/codex.toml", {}}, std::nullopt}));
  EXPECT_EQ(f.step(HostKind::Codex), StepStatus::Done);
  // Installed after the sync: one more sync brings the agent its content.
  EXPECT_TRUE(f.run().active);
  // This mark tells the second sync from the first: the next good result ends the run and does not
  // probe the agents again. Without that difference the run would go round once more.
  EXPECT_TRUE(f.run().reapplying);
  EXPECT_THAT(f.activity_lines(), Contains("First use: applying settings to newly installed agents…"));
  // ElementsAre also checks the order and that nothing else was queued.
  EXPECT_THAT(f.posted_kinds(), ElementsAre("Host", "SyncRequested")) << "the re-probe, then the second sync";

  fr::on_sync_result(*f.app, false, true);
  const auto run = f.run();
  EXPECT_FALSE(run.active);
  EXPECT_EQ(run.phase, FirstRunPhase::Complete);
  EXPECT_EQ(f.activity().back().line, "First use: setup complete.");
  EXPECT_TRUE(f.posted().empty()) << "exactly one more sync";
  const auto record = vb::gui::first_run::record::read();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->sync_ok);
  // Outcomes are stored in the order of the run's agents, so index 0 is Codex.
  EXPECT_EQ(record->known_host_outcomes()[0].status, StepStatus::Done);
}

TEST(GuiFirstRun, TheOnlyAgentMissingItsApplicationStillCompletesAfterAGoodSync) {
  FirstUse f({HostKind::Hermes}, {{HostKind::Hermes, "Hermes"}});
  // A result can be reported without a request before it; the handler needs the active run, not a
  // sync marked as running.
  fr::on_sync_result(*f.app, false, true);
  f.probed(HostKind::Hermes, vb::verdict::AppInstallState::NotInstalled);
  const auto run = f.run();
  EXPECT_FALSE(run.active);
  // An agent skipped for want of its application does not count as a failure. Nothing was
  // installed either, so no second sync is needed and the run ends straight after the probe.
  EXPECT_EQ(run.phase, FirstRunPhase::Complete);
  EXPECT_EQ(run.hosts[0].status, StepStatus::Skipped);
}

TEST(GuiFirstRun, AFailedAgentIsRecordedAndTheOthersGoOn) {
  FirstUse f({HostKind::Codex, HostKind::Hermes});
  fr::on_sync_result(*f.app, false, true);
  f.probed(HostKind::Codex, vb::verdict::AppInstallState::Installed);
  f.probed(HostKind::Hermes, vb::verdict::AppInstallState::Installed);
  // Drops the two generation requests, so the empty queue at the end speaks for the failed
  // generation alone.
  f.posted();
  f.dispatch(UiEvent(HostUiEvent::ProfileGenerateFinished{
      HostKind::Codex, std::unexpected(vb::gui::error::share(vb::gui::GuiError::NotAuthenticated{})), std::nullopt}));
  EXPECT_EQ(f.step(HostKind::Codex), StepStatus::Failed);
  // The stored text is the agent's identifier, the step that failed and the message of the error
  // that was passed in.
  EXPECT_EQ(f.run().hosts[0].error, "[codex] profile generation failed: not authenticated");
  EXPECT_EQ(f.step(HostKind::Hermes), StepStatus::Generating);
  // One failure does not end the run while Hermes is still generating its profile.
  EXPECT_TRUE(f.run().active);
  EXPECT_TRUE(f.posted().empty()) << "a failed generation installs nothing";
}

TEST(GuiFirstRun, AResultTheRunDidNotAskForLeavesItAlone) {
  FirstUse f({HostKind::Codex});
  fr::on_sync_result(*f.app, false, true);
  ASSERT_EQ(f.step(HostKind::Codex), StepStatus::Probing);
  f.posted();
  // The user generated a profile by hand while the run waits for the probe.
  f.dispatch(UiEvent(HostUiEvent::ProfileGenerateFinished{
      HostKind::Codex, vb::integration::host_app::GeneratedProfile{"/tmp/codex.toml", 1, "p", "q"}, std::nullopt}));
  // The agent's current step decides whether a result belongs to the run. Codex is still being
  // probed, so a generated profile is not what the run waits for, and its step stays as it is.
  EXPECT_EQ(f.step(HostKind::Codex), StepStatus::Probing);
  EXPECT_TRUE(gt::posted_host_events(f).empty()) << "no install is started for it";
}

TEST(GuiFirstRun, AnUnreadableHostListSetsUpNoAgent) {
  FirstUse f({HostKind::Codex});
  // Overwrites the record written by the fixture. The file is read only when the sync result
  // arrives, so the damage takes effect in the next step.
  vb::fsutil_test::spit(f.home.metadata_dir() / "last-sync.json", "{ not json");
  fr::on_sync_result(*f.app, false, true);
  // Only the text up to the opening bracket is fixed; the reason given inside it is left open.
  EXPECT_THAT(f.activity_lines(),
              Contains(::testing::StartsWith("First use: the synced host list could not be read (")));
  EXPECT_EQ(f.step(HostKind::Codex), StepStatus::Skipped);
  // The sync itself went through: the run completes with nothing set up.
  EXPECT_EQ(f.run().phase, FirstRunPhase::Complete);
}

}  // namespace
