// Updating from the desktop: the download percentage, the authentication the
// jobs share, the automatic staging, and how a check's or an install's result
// is shown, answered and announced depending on who started it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vq_test_gateway/bridge_content.hpp>

#include <veltranquist_bridge/gui/handlers/auto_update.hpp>
#include <veltranquist_bridge/gui/handlers/update.hpp>
#include <veltranquist_bridge/gui/handlers/update/job.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

#include "gui_jobs_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
namespace upd = vb::gui::handlers::update;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vb::gui_test::AppFixture;
using vb::gui_test::pushes;
using vb::gui_test::replies_to;
using vb::gui_test::UiEvent;
using vb::update::UpdateUiState;
using vq_test_gateway::Reply;

namespace {

// The context "update" becomes a prefix of the message, so failure("offline") reads "update:
// offline" wherever the tests below expect the text.
vb::gui::SharedGuiError failure(std::string text) {
  return vb::gui::error::share(vb::gui::GuiError::Context{"update", std::move(text)});
}

// Filters the fake desktop's whole call history, so the count keeps growing within one fixture: a
// second notice is found at index 1, not 0.
std::vector<vb::gui::platform::testing::FakeDesktop::Call> notices(AppFixture& f) {
  std::vector<vb::gui::platform::testing::FakeDesktop::Call> out;
  for (const auto& c : f.desktop->calls())
    if (c.what == "notify") out.push_back(c);
  return out;
}

// A home signed in with a PAT from the environment, which the gateway exchanges for a bearer.
[[nodiscard]] vb::fsutil_test::ScopedEnv signed_in_with_pat(AppFixture& f) {
  f.home.write_config("gateway_url = \"" + f.home.origin() + "\"\n");
  f.home.gw().on(
      "POST", "/v1/auth/bridge/pat",
      Reply::text(200, R"({"token":"eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1LTEifQ.","ttl":3600})", "application/json"));
  // Returned instead of kept here, so the variable outlives this function; a test holds the guard
  // in a local until its jobs have run.
  return vb::fsutil_test::ScopedEnv{vb::brand::get().env("PAT"), "vqb_pat_demo.0123456789abcdef0123456789abcdef"};
}

TEST(GuiJobsUpdate, DownloadPercent) {
  struct Case {
    std::uint64_t received, total;
    std::uint8_t percent;
  };
  // The percentage is rounded down, so 1023 of 1024 (99.9) stays at 99 and 100 appears only once
  // everything has arrived. A total of 0 gives 0 instead of a division by zero, and 2048 of 1024,
  // which would be 200, is capped at 100.
  for (const auto& c : {Case{512, 1024, 50}, Case{1023, 1024, 99}, Case{0, 0, 0}, Case{5, 0, 0}, Case{2048, 1024, 100},
                        Case{1024, 1024, 100}}) {
    EXPECT_EQ(upd::percent_of(c.received, c.total), c.percent) << c.received << "/" << c.total;
  }
}

// Check and install fail with the same prefix, and the install does so before its version 9.9.9 is
// compared with anything.
TEST(GuiJobsUpdate, WithoutACredentialEveryJobStopsAtAuthentication) {
  AppFixture f;
  // The gateway address is configured, which leaves the missing credential as the thing to fail
  // on.
  f.home.write_config("gateway_url = \"" + f.home.origin() + "\"\n");
  const auto checked = f.home.run(upd::check_for_update(*f.home.http));
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(checked.error()->message(), StartsWith("update authentication: "));
  const auto installed = f.home.run(upd::install_update(*f.home.http, "9.9.9", f.app->events()));
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error()->message(), StartsWith("update authentication: "));
}

// A permit that offers 9.9.9 with its release notes and reports three steps of
// its download while it stages.
class DownloadingPermit final : public vb::update::automatic::Permit {
 public:
  vb::runtime::Task<std::expected<std::optional<vb::update::UpdateStatus::Available>, std::string>> check(
      std::string, std::string, const vb::gateway::http::Client&) override {
    co_return vb::update::UpdateStatus::Available{"9.9.9", "https://notes.example/9.9.9"};
  }
  vb::runtime::Task<std::expected<std::string, std::string>> stage(std::string, std::string,
                                                                   const vb::gateway::http::Client&,
                                                                   vb::update::Progress progress) override {
    // A missing callback turns into a failed stage, which the caller sees as an error result,
    // rather than a call through an empty one.
    if (!progress) co_return std::unexpected(std::string("staged without a progress callback"));
    // Raw byte counts go in and percentages come out in the events: 50, 99 and, for more bytes
    // than announced, 100.
    progress(512, 1024);
    progress(1023, 1024);
    progress(2048, 1024);
    co_return std::string("9.9.9");
  }
};

TEST(GuiJobsUpdate, TheAutomaticStagingShowsTheReleaseNotesAndTheDownload) {
  AppFixture f;
  const auto pat = signed_in_with_pat(f);
  // Empties the queue of anything posted during setup, since the list of kinds below must match
  // exactly.
  f.posted();
  // Runs the whole task to its end before returning, so every event is already queued when it is
  // read below and no bounded wait is needed.
  vb::runtime::block_on(f.context->runtime(), vb::gui::handlers::auto_update::stage_automatically(
                                                  f.app->events(), std::make_unique<DownloadingPermit>(), f.context));

  auto events = f.posted();
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.emplace_back(e.kind());
  // Fatal on a mismatch, because the code below indexes the five events and dereferences each as
  // the kind established here.
  ASSERT_EQ(kinds, (std::vector<std::string>{"UpdateCheckFinished", "UpdateProgress", "UpdateProgress",
                                             "UpdateProgress", "UpdateInstallFinished"}));

  const auto* checked = events[0].as<UiEvent::UpdateCheckFinished>();
  ASSERT_TRUE(checked->result.has_value()) << checked->result.error()->message();
  // The first star opens the expected, the second reaches the state it holds indirectly.
  EXPECT_EQ(**checked->result, UpdateUiState(UpdateUiState::Available{"9.9.9", "https://notes.example/9.9.9"}));
  // The automatic flag together with the absent reply target tells the finishing handler that
  // neither the menu nor the page asked for this check.
  EXPECT_TRUE(checked->automatic);
  EXPECT_FALSE(checked->reply_to);

  std::vector<std::uint8_t> percents;
  for (std::size_t i = 1; i <= 3; ++i) {
    const auto* progress = events[i].as<UiEvent::UpdateProgress>();
    EXPECT_EQ(progress->version, "9.9.9");
    percents.push_back(progress->percent);
  }
  EXPECT_EQ(percents, (std::vector<std::uint8_t>{50, 99, 100}));

  const auto* installed = events[4].as<UiEvent::UpdateInstallFinished>();
  ASSERT_TRUE(installed->result.has_value()) << installed->result.error()->message();
  EXPECT_EQ(installed->result->version, "9.9.9");
  EXPECT_FALSE(installed->reply_to);
}

// The request carries no version, so the handler takes it from the application's update state:
// without an available update there it refuses, and with one it starts downloading that version.
TEST(GuiJobsUpdate, InstallWithoutAPendingVersionIsRefused) {
  AppFixture f;
  f.open_window();
  f.posted();
  // The second number of the reply target is the request id that replies_to searches for; each
  // request in a test uses its own id so that answers cannot be confused.
  upd::on_update_install_requested(*f.app, UiEvent::UpdateInstallRequested{vb::wire::ipc::ReplyTarget{1, 3}});
  EXPECT_EQ(replies_to(f.scripts(), 3).at(0).at("error").at("message"), "no update is pending");
  EXPECT_TRUE(pushes(f.scripts(), "error").empty()) << "the refusal is only answered";
  // An event here would mean that the refused request had still set something going.
  EXPECT_TRUE(f.posted().empty());

  f.app->state()->set_update_state(UpdateUiState::Available{"9.9.9", std::nullopt});
  upd::on_update_install_requested(*f.app, UiEvent::UpdateInstallRequested{vb::wire::ipc::ReplyTarget{1, 4}});
  // The state has already moved to Downloading at 0 percent when the handler returns, so the page
  // can show the start before the first progress event.
  EXPECT_EQ(f.app->state()->snapshot().update, UpdateUiState(UpdateUiState::Downloading{"9.9.9", 0}));
}

TEST(GuiJobsUpdate, AnInstallStopsWhenTheGatewayNowPublishesAnotherVersion) {
  AppFixture f;
  const auto pat = signed_in_with_pat(f);
  // Only the check is scripted: nothing is downloaded for a version the user was not offered.
  f.home.gw().on("GET", "/v1/bridge/latest",
                 Reply::text(200, vq_test_gateway::bridge::release_json({}), "application/json"));

  // The version passed in is the one the user accepted. The install asks the gateway again, finds
  // 99.0.0 in the scripted release, and fails on the difference.
  const auto installed = f.home.run(upd::install_update(*f.home.http, "9.9.9", f.app->events()));
  ASSERT_FALSE(installed.has_value());
  EXPECT_THAT(installed.error()->message(), HasSubstr("changed from 9.9.9 to 99.0.0"));
  // The error alone would not show that nothing was fetched, so the requests the gateway recorded
  // are checked as well.
  for (const auto& r : f.home.gw().requests()) EXPECT_THAT(r.target, Not(StartsWith("/v1/bridge/download")));
}

// Each block builds its own fixture, because notices, scripts and activity lines accumulate and
// one origin's output could otherwise satisfy or spoil another's expectations.
TEST(GuiJobsUpdate, ACheckFromTheMenuIsAnnouncedAndOneFromThePageIsAnswered) {
  const std::string running(vb::brand::get().version);
  {
    AppFixture f;  // from the menu: no reply target, not automatic
    f.open_window();
    upd::on_update_check_finished(*f.app, UiEvent::UpdateCheckFinished{UpdateUiState::Current{}, std::nullopt, false});
    EXPECT_THAT(f.activity_lines(), Contains("up to date (v" + running + ")"));
    ASSERT_EQ(notices(f).size(), 1u);
    EXPECT_THAT(notices(f)[0].first, HasSubstr("is up to date"));
    EXPECT_EQ(notices(f)[0].second, "You are on the latest version, v" + running + ".");

    upd::on_update_check_finished(
        *f.app, UiEvent::UpdateCheckFinished{std::unexpected(failure("offline")), std::nullopt, false});
    // A failed check replaces the stored state too, with the full prefixed message, so the page
    // can show the failure even though it did not ask.
    EXPECT_EQ(f.app->state()->snapshot().update, UpdateUiState(UpdateUiState::Failed{"update: offline"}));
    ASSERT_EQ(notices(f).size(), 2u);
    EXPECT_THAT(notices(f)[1].first, HasSubstr("could not check for updates"));
    EXPECT_EQ(notices(f)[1].second, "update: offline");
    EXPECT_TRUE(pushes(f.scripts(), "error").empty());  // nobody to answer
  }
  {
    AppFixture f;  // from the page
    f.open_window();
    upd::on_update_check_finished(
        *f.app, UiEvent::UpdateCheckFinished{UpdateUiState::Current{}, vb::wire::ipc::ReplyTarget{1, 1}, false});
    // A reply target moves the result from the desktop to the page: the same Current result that
    // raised a notice and an activity line above now produces only the reply.
    EXPECT_TRUE(notices(f).empty());
    EXPECT_THAT(f.activity_lines(), Not(Contains("up to date (v" + running + ")")));
    EXPECT_EQ(replies_to(f.scripts(), 1).at(0).at("value"), json::parse(R"({"phase":"current"})"));

    // A failure the page asked about is reported three ways: as the reply to request 2, as one
    // push on the "error" channel and as an activity line. Only the desktop notice is left out.
    upd::on_update_check_finished(*f.app, UiEvent::UpdateCheckFinished{std::unexpected(failure("offline")),
                                                                       vb::wire::ipc::ReplyTarget{1, 2}, false});
    EXPECT_TRUE(notices(f).empty());
    EXPECT_EQ(replies_to(f.scripts(), 2).at(0).at("error").at("message"), "update: offline");
    EXPECT_EQ(pushes(f.scripts(), "error").size(), 1u);
    EXPECT_THAT(f.activity_lines(), Contains("update check failed: update: offline"));
  }
  {
    AppFixture f;  // the automatic staging
    upd::on_update_check_finished(
        *f.app, UiEvent::UpdateCheckFinished{UpdateUiState::Available{"9.9.9", std::nullopt}, std::nullopt, true});
    EXPECT_THAT(f.activity_lines(), Contains("9.9.9 is available; staging it for the next restart"));
    EXPECT_EQ(f.app->state()->snapshot().update, UpdateUiState(UpdateUiState::Available{"9.9.9", std::nullopt}));
    // Nothing new is no reason to disturb the user when the check was automatic. The assertion
    // after it covers both calls, so an available version raises no notice either.
    upd::on_update_check_finished(*f.app, UiEvent::UpdateCheckFinished{UpdateUiState::Current{}, std::nullopt, true});
    EXPECT_TRUE(notices(f).empty());
  }
}

TEST(GuiJobsUpdate, InstallResultsAndProgress) {
  AppFixture f;
  f.open_window();
  f.app->state()->set_update_state(UpdateUiState::Downloading{"9.9.9", 0});
  // Progress replaces the stored percentage, here 0 by 40, and pushes the new state. The last push
  // is the one examined, as setting the state earlier may have pushed too.
  upd::on_update_progress(*f.app, UiEvent::UpdateProgress{"9.9.9", 40});
  EXPECT_EQ(f.app->state()->snapshot().update, UpdateUiState(UpdateUiState::Downloading{"9.9.9", 40}));
  EXPECT_EQ(pushes(f.scripts(), "state.changed").back().at("update").at("percent"), 40);

  // The installed path goes only into the reply; the Ready state keeps just the version.
  upd::on_update_install_finished(*f.app, UiEvent::UpdateInstallFinished{vb::gui::InstalledUpdate{"9.9.9", "/opt/app"},
                                                                         vb::wire::ipc::ReplyTarget{1, 6}});
  EXPECT_EQ(f.app->state()->snapshot().update, UpdateUiState(UpdateUiState::Ready{"9.9.9"}));
  EXPECT_EQ(replies_to(f.scripts(), 6).at(0).at("value"), json::parse(R"({"version":"9.9.9","path":"/opt/app"})"));
  // Unlike a check, a finished install raises a notice even when the page asked for it, because
  // the user still has to restart.
  ASSERT_EQ(notices(f).size(), 1u);
  EXPECT_THAT(notices(f)[0].first, HasSubstr("9.9.9 is ready to install"));
  EXPECT_EQ(notices(f)[0].second, "Restart from the account menu to finish the update.");

  // Without a reply target the failure reaches the state and the activity log, but nothing is
  // pushed on the "error" channel.
  upd::on_update_install_finished(*f.app,
                                  UiEvent::UpdateInstallFinished{std::unexpected(failure("disk full")), std::nullopt});
  EXPECT_EQ(f.app->state()->snapshot().update, UpdateUiState(UpdateUiState::Failed{"update: disk full"}));
  EXPECT_THAT(f.activity_lines(), Contains("update failed: update: disk full"));
  EXPECT_TRUE(pushes(f.scripts(), "error").empty());
}

// The relaunch goes through the application's platform (never this test binary)
// and the running instance leaves; a relaunch that cannot start keeps it running.
TEST(GuiJobsUpdate, RestartRelaunchesTheInstalledProgramAndQuits) {
  AppFixture f;
  // Clears the events from setup so that Quit must be the only one the restart posts.
  f.posted();
  upd::on_update_restart_requested(*f.app);
  EXPECT_EQ(f.relaunched, std::vector<std::string>{"/opt/quenvar/quenvar-bridge"});
  EXPECT_EQ(f.posted_kinds(), std::vector<std::string>{"Quit"});

  // Swapped in after the successful run, so the second request meets a start function that fails
  // with a permission error.
  f.relaunch.start = [](const std::string&,
                        const std::vector<std::string>&) -> std::expected<long, vb::fsutil::IoError> {
    return std::unexpected(vb::fsutil::IoError::from_errno(EACCES));
  };
  // With no new program running, quitting would leave the user with none; hence no Quit is posted
  // and the activity line asks for a manual reopen.
  upd::on_update_restart_requested(*f.app);
  EXPECT_TRUE(f.posted().empty());
  EXPECT_THAT(f.activity_lines(), Contains(HasSubstr("the update is installed — reopen manually")));
}

}  // namespace
