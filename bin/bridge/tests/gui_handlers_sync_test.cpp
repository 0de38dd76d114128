// Sync from the desktop: the guard on a running sync, the pending follow-up,
// how each end of a run is answered and what it starts next, and the failure
// texts the user reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/gui/error/sync.hpp>
#include <veltranquist_bridge/gui/handlers/sync.hpp>
#include <veltranquist_bridge/gui/handlers/sync/answer.hpp>
#include <veltranquist_bridge/sync/summary.hpp>

#include "gui_handlers_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using AppFixture = vb::gui_test::HandlerFixture;
using vb::gui_test::UiEvent;
using vb::wire::ipc::ReplyTarget;
using veltranquist_models::HostKind;

namespace {

namespace se = vb::sync::error;
using vb::gui::GuiError;
using vb::wire::ipc::ErrorCode;
using vb::wire::ipc::ErrorScope;

// The tests use a reply target to stand for a request from the page, and std::nullopt for one from
// the status-bar menu, which nobody waits for.
constexpr ReplyTarget kPage{3, 11};

// Wraps an error of the sync engine in the shared desktop error that a job result carries, so
// tests can feed SyncFinished without running a sync.
vb::gui::SharedGuiError sync_error(vb::sync::SyncError error) {
  return vb::gui::error::share(GuiError::Sync{std::move(error)});
}

// The default error text has two lines on purpose: the user is shown only the first, so
// "denied\nmore" must appear as "denied" in the notification and the activity log.
vb::sync::HostFailure failure(HostKind host, bool elevation, std::string error = "denied\nmore") {
  return {host, "emitter", std::move(error), elevation};
}

// The summary text is fixed and does not follow the lists passed in. With no failures at all it
// gives the odd case of a partial run that names no host, which is told as a plain failure.
vb::gui::SharedGuiError partial(std::vector<vb::sync::HostFailure> failures = {},
                                std::vector<vb::sync::HostWarning> warnings = {}) {
  return sync_error(se::Partial{"synced 1 plugin(s); 2 host(s) failed", std::move(failures), std::move(warnings)});
}

std::vector<std::string> kinds(const std::vector<UiEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.kind());
  return out;
}

// Two menu requests set the same pending flag, so they lead to one follow-up run and not two.
TEST(GuiHandlersSync, APageSyncWhileOneRunsIsRefusedAndAMenuSyncIsRememberedOnce) {
  AppFixture f;
  f.open_window();
  // The flag is set by hand, without a real run behind it. No background job can then end in the
  // middle of the test, and a cancel handle would only exist if a request had wrongly started a
  // run.
  f.app->state()->set_sync_in_flight(true);

  f.dispatch(UiEvent::SyncRequested{kPage});
  ASSERT_EQ(f.replies().size(), 1u);
  EXPECT_EQ(f.replies()[0], json::parse(R"({"ok": false, "error": {"scope": "marketplace", "code": "conflict",
                                           "message": "sync already in flight"}})"));
  EXPECT_TRUE(f.pushes("error").empty()) << "a refused page sync is only answered";
  EXPECT_FALSE(f.app->state()->snapshot().sync_pending) << "a page request is refused, not queued";

  f.dispatch(UiEvent::SyncRequested{std::nullopt});
  f.dispatch(UiEvent::SyncRequested{std::nullopt});
  EXPECT_TRUE(f.app->state()->snapshot().sync_pending);
  EXPECT_FALSE(f.app->state()->has_cancel(vb::gui::state::CancelScope::Sync)) << "no run was started";

  // The running one ends: exactly one follow-up, after the validation.
  f.dispatch(UiEvent::SyncFinished{std::unexpected(vb::gui::error::share(GuiError::Cancelled{})), std::nullopt});
  // Reading the posted events also takes them away. The order counts: validation is posted before
  // the remembered sync.
  EXPECT_THAT(f.posted_kinds(), ElementsAre("ValidateRequested", "SyncRequested"));
  EXPECT_THAT(f.activity_lines(), Contains("Sync requested during the previous run; starting it now…"));
  // The pending flag is cleared as the follow-up is posted, otherwise each later end would start
  // another run. The follow-up itself has not been dispatched yet, so nothing is in flight.
  EXPECT_FALSE(f.app->state()->snapshot().sync_pending);
  EXPECT_FALSE(f.app->state()->snapshot().sync_in_flight);

  // A later end without a pending request starts nothing more.
  f.dispatch(UiEvent::SyncFinished{std::unexpected(vb::gui::error::share(GuiError::Cancelled{})), std::nullopt});
  EXPECT_THAT(f.posted_kinds(), ElementsAre("ValidateRequested"));
}

// Covers the three ends that are not failures. Being cancelled or superseded is answered with
// "ok": true and pushes no error, and only a real summary also asks for the MCP authentication
// probe.
TEST(GuiHandlersSync, EachEndOfARunIsAnsweredAndFollowedByOneValidation) {
  struct Case {
    std::string name;
    vb::gui::events::JobResult<vb::sync::SyncSummary> result;
    std::string answer;
    std::vector<std::string> follow_ups;
    std::string line;
  };
  vb::sync::SyncSummary summary;
  summary.plugin_count = 2;
  // Not const, because each result is moved into its event in the loop.
  std::vector<Case> cases;
  // The expected answer is glued together as JSON text, so this works only as long as the one-line
  // summary has no characters that JSON must escape.
  cases.push_back({"summary",
                   summary,
                   R"({"ok": true, "value": {"summary": ")" + summary.one_line() + R"("}})",
                   {"ValidateRequested", "McpAuthProbeRequested"},
                   summary.one_line()});
  cases.push_back({"cancelled",
                   std::unexpected(vb::gui::error::share(GuiError::Cancelled{})),
                   R"({"ok": true, "value": {"cancelled": true}})",
                   {"ValidateRequested"},
                   "Sync cancelled."});
  // The gateway changed from one address to another during the run. Only the start of the log line
  // is compared, since the rest is the wording of the engine's error.
  cases.push_back({"superseded",
                   std::unexpected(sync_error(se::Superseded{"https://a.example", "https://b.example"})),
                   R"({"ok": true, "value": {"superseded": true}})",
                   {"ValidateRequested"},
                   "sync: "});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    f.open_window();
    // Recreates what a started run leaves behind, the flag and the cancel handle. Without them the
    // checks below that both are gone would pass even if the handler cleared nothing.
    f.app->state()->set_sync_in_flight(true);
    f.app->state()->install_cancel(vb::gui::state::CancelScope::Sync);
    f.dispatch(UiEvent::SyncFinished{std::move(c.result), kPage});
    EXPECT_THAT(f.replies(), ElementsAre(json::parse(c.answer)));
    EXPECT_TRUE(f.pushes("error").empty());
    EXPECT_EQ(kinds(f.posted()), c.follow_ups);
    EXPECT_FALSE(f.app->state()->has_cancel(vb::gui::state::CancelScope::Sync));
    EXPECT_FALSE(f.app->state()->snapshot().sync_in_flight);
    EXPECT_THAT(f.activity_lines(), Contains(HasSubstr(c.line)));
  }
}

// The summary is kept in the state as well as reported. No window is open, so this must not depend
// on a page being there to receive it.
TEST(GuiHandlersSync, ASummaryBecomesTheLastSyncReport) {
  AppFixture f;
  vb::sync::SyncSummary summary;
  summary.identity = "ada@example.com";
  f.dispatch(UiEvent::SyncFinished{summary, std::nullopt});
  ASSERT_TRUE(f.app->state()->snapshot().last_sync_report);
  EXPECT_EQ(f.app->state()->snapshot().last_sync_report->identity, "ada@example.com");
}

// The same error three times, each on a fresh desktop: from the page, from the menu, and from the
// page during first use. The error code stays "unauthorized" wherever there is a reply; what
// differs is whether the settings are opened.
TEST(GuiHandlersSync, ACredentialFailureFromThePageOpensTheSettingsButFromTheMenuIsOnlyPushed) {
  {
    AppFixture f;
    f.open_window();
    f.dispatch(UiEvent::SyncFinished{std::unexpected(sync_error(se::NoCredential{"vq"})), kPage});
    // The validation that follows each run still comes first, and opening the settings is added
    // after it.
    EXPECT_THAT(f.posted_kinds(), ElementsAre("ValidateRequested", "OpenSettings"));
    ASSERT_EQ(f.replies().size(), 1u);
    EXPECT_EQ(f.replies()[0].at("error").at("code"), "unauthorized");
    EXPECT_EQ(f.replies()[0].at("error").at("message"),
              "Sync failed: not signed in. Sign in to this gateway, then try again.");
    EXPECT_EQ(f.pushes("error").size(), 1u) << "a page failure is pushed as well";
  }
  {
    AppFixture f;
    f.open_window();
    // Without a reply target the pushed error is the only way the page learns of the failure, and
    // no settings window is forced on the user.
    f.dispatch(UiEvent::SyncFinished{std::unexpected(sync_error(se::NoCredential{"vq"})), std::nullopt});
    EXPECT_THAT(f.posted_kinds(), ElementsAre("ValidateRequested"));
    EXPECT_TRUE(f.replies().empty());
    ASSERT_EQ(f.pushes("error").size(), 1u);
    EXPECT_EQ(f.pushes("error")[0].at("scope"), "marketplace");
  }
  {
    // First use leads the user through signing in on its own page.
    AppFixture f;
    f.open_window();
    // An empty list of agents is enough here: what counts is that first use has begun.
    f.app->state()->begin_first_run({}, f.unix_now);
    f.dispatch(UiEvent::SyncFinished{std::unexpected(sync_error(se::NoCredential{"vq"})), kPage});
    EXPECT_THAT(f.posted_kinds(), Not(Contains("OpenSettings")));
    ASSERT_EQ(f.replies().size(), 1u);
    EXPECT_EQ(f.replies()[0].at("error").at("code"), "unauthorized");
  }
}

// Calls failure_answer directly, without a desktop, to pin the text and the code for each kind of
// error.
TEST(GuiHandlersSync, FailuresAreToldInTheUsersWordsWithTheirCodes) {
  se::CredentialRejection rejection;
  rejection.status = 401;
  rejection.gateway = "https://gw.example";
  rejection.endpoint = "manifest";
  struct Case {
    vb::gui::SharedGuiError error;
    ErrorCode code;
    std::string message;
  };
  // One host that needs elevation decides for the whole run: codex fails without it and
  // claude-desktop with it, so the code is ElevationRequired and the text names both. If none
  // needs it the code is Partial, and with no failed hosts it falls back to Internal.
  const std::vector<Case> cases{
      {partial({failure(HostKind::Codex, false), failure(HostKind::ClaudeDesktop, true)}), ErrorCode::ElevationRequired,
       "Synced everywhere except codex, claude-desktop — its connector list is written by an administrator. Press "
       "Update as administrator to finish."},
      {partial({failure(HostKind::Codex, false), failure(HostKind::OpenCode, false)}), ErrorCode::Partial,
       "Sync finished, but 2 agent(s) did not update: codex, opencode. Open Status for the reason."},
      {partial(), ErrorCode::Internal, "Sync failed: "},
      {sync_error(se::NoCredential{"vq"}), ErrorCode::Unauthorized,
       "Sync failed: not signed in. Sign in to this gateway, then try again."},
      {sync_error(se::GatewayUnauthorized{rejection}), ErrorCode::Unauthorized,
       "Sync failed: https://gw.example rejected a freshly issued credential (HTTP 401 from manifest)."},
      {sync_error(se::BridgeTooOld{"1.0.0", "2.0.0"}), ErrorCode::Conflict,
       "Sync failed: this bridge is 1.0.0 but the gateway requires 2.0.0 or newer."},
      {sync_error(se::PathUnresolvable{}), ErrorCode::Internal, "Sync failed: "},
  };
  for (const auto& c : cases) {
    const auto answer = vb::gui::handlers::sync::failure_answer(*c.error);
    SCOPED_TRACE(answer.message);
    EXPECT_EQ(answer.scope, ErrorScope::Marketplace);
    EXPECT_EQ(answer.code, c.code);
    // A substring is compared because some cases give only the fixed opening "Sync failed: ",
    // which is followed by the engine's own text.
    EXPECT_THAT(answer.message, HasSubstr(c.message));
  }
}

// Follows one partial run to each place where it is told: the system notification, the activity
// log and the answer to the page. The two cases differ only in whether opencode needs elevation,
// which changes the code and the message but not the notification or the log.
TEST(GuiHandlersSync, APartialRunTellsWhichHostsDidNotUpdateAndWhy) {
  struct Case {
    std::string name;
    bool elevation;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases{
      {"plain", false, "partial",
       "Sync finished, but 2 agent(s) did not update: codex, opencode. Open Status for the reason."},
      {"administrator", true, "elevation_required",
       "Synced everywhere except codex, opencode — its connector list is written by an administrator. Press Update "
       "as administrator to finish."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    f.open_window();
    // Nothing on disk: what the page is told comes from the run's own error.
    const vb::sync::HostWarning warning{vb::host_sync::HostWarningKind::PluginDependencies, HostKind::ClaudeDesktop,
                                        "missing dependency"};
    f.dispatch(UiEvent::SyncFinished{
        std::unexpected(
            partial({failure(HostKind::Codex, false), failure(HostKind::OpenCode, c.elevation, "gone")}, {warning})),
        kPage});

    // Exactly one notification for the whole run, however many hosts failed: the two reasons are
    // joined in one body, "codex: denied; opencode: gone".
    const auto calls = f.desktop->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "notify");
    EXPECT_THAT(calls[0].first, HasSubstr("synced with failures"));
    EXPECT_EQ(calls[0].second, "These agents did not update — codex: denied; opencode: gone");
    std::vector<std::string> warned;
    // Only the warnings are collected, so other lines logged at the end of the run do not matter.
    // The failed hosts come first, in the order of the error, and the host warnings after them.
    for (const auto& e : f.activity())
      if (e.level == vb::activity::LogLevel::Warn) warned.push_back(e.line);
    EXPECT_THAT(warned, ElementsAre("did not update — codex: denied", "did not update — opencode: gone",
                                    "[claude-desktop] missing dependency"));

    ASSERT_EQ(f.replies().size(), 1u);
    // Copied out of the reply, because replies() builds a new vector on each call. The references
    // to the arrays below point into this copy and need it to stay alive.
    const auto error = f.replies()[0].at("error");
    EXPECT_EQ(error.at("code").as_string(), c.code);
    EXPECT_EQ(error.at("message").as_string(), c.message);
    const auto& failures = error.at("detail").at("host_failures").as_array();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures.at(0).at("host_id"), "codex");
    // Elevation is reported per host, so the page can tell which of the failed ones needs an
    // administrator.
    EXPECT_EQ(failures.at(1).at("needs_elevation"), c.elevation);
    const auto& warnings = error.at("detail").at("host_warnings").as_array();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings.at(0).at("message"), "missing dependency");
  }
}

// A cancellation in the engine has to become the desktop's own Cancelled, or the user's own cancel
// would be answered as a failed sync. Other engine errors stay wrapped as a Sync error, with their
// cause kept.
TEST(GuiHandlersSync, TheEnginesCancellationIsTheDesktopsCancellation) {
  EXPECT_TRUE(vb::gui::handlers::sync::job_error(se::Cancelled{3}).is_cancelled());
  const auto other = vb::gui::handlers::sync::job_error(se::PathUnresolvable{});
  EXPECT_FALSE(other.is_cancelled());
  EXPECT_TRUE(other.is<GuiError::Sync>());
}

TEST(GuiHandlersSync, AStartedRunIsPushedSoThePageShowsItRunningWhoeverStartedIt) {
  AppFixture f;
  f.open_window();
  // Gives a first pushed state to compare with, from before the run starts.
  f.dispatch(UiEvent::StateRefreshed{});
  ASSERT_FALSE(f.pushes("state.changed").empty());
  ASSERT_EQ(f.pushes("state.changed").back().at("sync_in_flight"), false);

  // The status-bar menu's "Sync now" has no reply target: only the pushed state
  // tells the page that a run is under way (its pill and its Cancel button).
  f.dispatch(UiEvent::SyncRequested{std::nullopt});
  // The job may already have failed in the background by now, but it only posts its end. The state
  // stays in flight until the test dispatches that event, so this check does not race with the
  // job.
  const auto states = f.pushes("state.changed");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().at("sync_in_flight"), true);

  auto finished = f.await_posted<UiEvent::SyncFinished>();
  ASSERT_TRUE(finished);
  f.dispatch(std::move(*finished));
  EXPECT_EQ(f.pushes("state.changed").back().at("sync_in_flight"), false);
}

// Runs the real job from the request to its end, where the other tests feed a finished result by
// hand.
TEST(GuiHandlersSync, AStartedRunMarksTheStateAndEndsWithItsOwnEvent) {
  AppFixture f;
  f.open_window();
  f.dispatch(UiEvent::SyncRequested{kPage});
  const auto snap = f.app->state()->snapshot();
  EXPECT_TRUE(snap.sync_in_flight);
  EXPECT_TRUE(f.app->auto_sync_done()) << "a started sync counts as the start-up sync";
  EXPECT_TRUE(f.app->state()->has_cancel(vb::gui::state::CancelScope::Sync));
  EXPECT_THAT(f.activity_lines(), Contains("Sync started…"));

  // Nobody is signed in in the test home, so the run fails for want of a credential.
  auto finished = f.await_posted<UiEvent::SyncFinished>();
  ASSERT_TRUE(finished);
  // The reply target travels through the job and comes back with its result, which is how the page
  // that asked gets the answer.
  EXPECT_EQ(finished->reply_to, kPage);
  ASSERT_FALSE(finished->result);
  f.dispatch(std::move(*finished));
  EXPECT_FALSE(f.app->state()->snapshot().sync_in_flight);
  ASSERT_EQ(f.replies().size(), 1u);
  EXPECT_EQ(f.replies()[0].at("ok"), false);
}

}  // namespace
