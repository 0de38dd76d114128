// The validation result, the device reset's report, the settings snapshot and
// start at login, as the desktop handles them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/handlers/settings_write.hpp>
#include <veltranquist_bridge/gui/handlers/validate.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_json/raw.hpp>

#include "gui_handlers_test_support.hpp"
#include "gui_held_pool_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using AppFixture = vb::gui_test::HandlerFixture;
using vb::gui_test::UiEvent;
using vb::wire::ipc::ReplyTarget;

namespace {

using vb::activity::LogLevel;
using vb::gui::GuiError;
using vb::validate::report::CheckLevel;
using vb::validate::report::ValidationReport;

constexpr ReplyTarget kPage{5, 31};
// Written to the configuration as the trust key and expected back unchanged in the snapshot.
constexpr std::string_view kPinKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Adds one check for each level, in the given order, so the report has as many lines as there are
// levels. For example, Ok and Warn give two lines with any_failed false. The finished report is
// taken out of r, which is not used again.
ValidationReport report_of(std::vector<CheckLevel> levels) {
  vb::validate::report::Report r;
  for (auto level : levels) {
    switch (level) {
      case CheckLevel::Ok: r.ok("a", "fine"); break;
      case CheckLevel::Warn: r.warn("b", "hm"); break;
      case CheckLevel::Fail: r.fail("c", "broken"); break;
      case CheckLevel::Info: r.info("d", "note"); break;
    }
  }
  return std::move(r).finish();
}

// The whole line must match. A missing line gives nullopt, which equals no level, so the caller's
// comparison fails instead of passing unnoticed.
std::optional<LogLevel> level_of(const AppFixture& f, std::string_view line) {
  for (const auto& e : f.activity())
    if (e.line == line) return e.level;
  return std::nullopt;
}

// Notes count as checks but not as warnings, so Ok and Info give "2 checks · 0 failed · 0
// warnings". A failure is logged as an error, except during first use, where it is lowered to a
// warning.
TEST(GuiHandlersValidate, TheResultLineCountsTheChecksAtTheLevelTheReportDeserves) {
  struct Case {
    std::vector<CheckLevel> levels;
    bool first_use;
    std::string line;
    LogLevel level;
  };
  const std::vector<Case> cases{
      {{CheckLevel::Ok, CheckLevel::Info}, false, "2 checks · 0 failed · 0 warnings", LogLevel::Info},
      {{CheckLevel::Ok, CheckLevel::Warn}, false, "2 checks · 0 failed · 1 warnings", LogLevel::Warn},
      {{CheckLevel::Fail, CheckLevel::Warn, CheckLevel::Ok},
       false,
       "3 checks · 1 failed · 1 warnings",
       LogLevel::Error},
      {{CheckLevel::Fail}, true, "1 checks · 1 failed · 0 warnings", LogLevel::Warn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    AppFixture f;
    f.open_window();
    // Puts the state into first use, which is what lowers the level in the last case.
    if (c.first_use) f.app->state()->begin_first_run({}, f.unix_now);
    auto report = report_of(c.levels);
    // Guards the table itself: a case must hold a failed check exactly when it expects the error
    // level or is the first-use case.
    ASSERT_EQ(report.any_failed, c.first_use || c.level == LogLevel::Error);
    // The report is copied into the event because the checks below compare the state and the reply
    // with it.
    f.dispatch(UiEvent::ValidateFinished{report, kPage});
    EXPECT_EQ(level_of(f, c.line), c.level);
    ASSERT_TRUE(f.app->state()->snapshot().last_validation);
    EXPECT_EQ(f.app->state()->snapshot().last_validation->lines, report.lines);
    ASSERT_EQ(f.replies().size(), 1u);
    const auto value = f.replies()[0].at("value").at("report");
    EXPECT_EQ(value.at("any_failed"), report.any_failed);
    EXPECT_EQ(value.at("rendered"), json::value(report.rendered()));
    EXPECT_EQ(value.at("lines").as_array().size(), c.levels.size());
  }
}

// The report holds a failure on purpose: even then nothing is sent to the window when no page
// asked, yet the result is kept for the next snapshot.
TEST(GuiHandlersValidate, AValidationWithoutAPageOnlyUpdatesTheState) {
  AppFixture f;
  f.open_window();
  f.dispatch(UiEvent::ValidateFinished{report_of({CheckLevel::Fail}), std::nullopt});
  EXPECT_TRUE(f.replies().empty());
  EXPECT_TRUE(f.pushes("error").empty());
  EXPECT_TRUE(f.app->state()->snapshot().last_validation);
}

TEST(GuiHandlersValidate, ARequestRunsTheCheckAndReportsItsResult) {
  AppFixture f;
  // Points the checks at the fixture's own address, so they do not depend on a gateway elsewhere.
  f.home.write_config("gateway_url = \"" + f.home.origin() + "\"\n");
  f.dispatch(UiEvent::ValidateRequested{std::nullopt});
  EXPECT_THAT(f.activity_lines(), Contains("Re-checking…"));
  auto finished = f.await_posted<UiEvent::ValidateFinished>();
  ASSERT_TRUE(finished);
  // The levels are left open; the test asks just that the job ran and produced checks.
  EXPECT_FALSE(finished->report.lines.empty());
}

TEST(GuiHandlersPurge, EachEndOfAResetIsToldAndTheAgentsAreNoLongerOnboarded) {
  // The result is what the job hands back: the items it could not remove, or an error. The field
  // error is the message expected in the reply and is empty when the reply is a success.
  struct Case {
    std::string name;
    vb::gui::events::JobResult<std::vector<std::string>> result;
    bool purge;
    std::optional<std::string> error;
    std::string line;
    bool dialog_closes;
  };
  const auto failed = vb::gui::error::share(GuiError::Io{vb::fsutil::IoError::other("disk gone")});
  std::vector<Case> cases;
  cases.push_back({"purge removed all", std::vector<std::string>{}, true, std::nullopt,
                   "Removed everything. The bridge is back to a fresh install.", true});
  cases.push_back({"disconnect removed all", std::vector<std::string>{}, false, std::nullopt,
                   "This computer is disconnected. Your sign-in and settings were kept.", true});
  // The job itself succeeded, but a list that is not empty is answered as an error, with the items
  // joined by "; ".
  cases.push_back(
      {"leftovers", std::vector<std::string>{"codex: declined", "another account on this computer"}, true,
       "Cleanup finished with items that could not be removed: codex: declined; another account on this computer",
       "Cleanup finished with items that could not be removed: codex: declined; another account on this computer",
       false});
  cases.push_back({"failure", std::unexpected(failed), false, "Disconnect failed: disk gone",
                   "Disconnect failed: disk gone", false});
  // Not const, because each result is moved into its event.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture f;
    f.open_window();
    f.app->state()->set_agents_onboarded(true);
    // Purge is pending in every case, the disconnect ones included, so what clears it is the
    // outcome and not a matching kind of action.
    f.app->state()->set_pending_device_action(vb::wire::DeviceAction::Purge);
    if (c.purge)
      f.dispatch(UiEvent::PurgeFinished{std::move(c.result), kPage});
    else
      f.dispatch(UiEvent::DisconnectFinished{std::move(c.result), kPage});
    EXPECT_EQ(level_of(f, c.line), c.error ? LogLevel::Error : LogLevel::Info);
    ASSERT_EQ(f.replies().size(), 1u);
    if (c.error) {
      // The message is pasted into the JSON text unescaped, so the table's messages must not
      // contain quotes or backslashes.
      EXPECT_EQ(f.replies()[0].at("error"),
                json::parse(R"({"scope": "identity", "code": "internal", "message": ")" + *c.error + "\"}"));
    } else {
      EXPECT_EQ(f.replies()[0], json::parse(R"({"ok": true, "value": {}})"));
    }
    const auto snap = f.app->state()->snapshot();
    // Holds for the failed reset too: it may have removed some of the agents' setup before it
    // stopped.
    EXPECT_FALSE(snap.agents_onboarded);
    // The pending action is cleared after a complete removal alone. With leftovers or an error it
    // stays, so the dialog remains open.
    EXPECT_EQ(snap.pending_device_action.has_value(), !c.dialog_closes);
  }
}

// The reset itself left nothing behind, yet the page gets an error, and its scope is "internal"
// rather than the "identity" of a failed reset.
TEST(GuiHandlersPurge, AFailedConfigurationReloadAfterAResetAnswersTheReloadError) {
  AppFixture f;
  f.open_window();
  f.app->state()->set_agents_onboarded(true);
  f.home.write_config("gateway_url = [\n");
  f.dispatch(UiEvent::PurgeFinished{std::vector<std::string>{}, kPage});
  ASSERT_EQ(f.replies().size(), 1u);
  EXPECT_EQ(f.replies()[0].at("error").at("scope"), "internal");
}

TEST(GuiHandlersPurge, AResetStopsEveryRunningJobFirst) {
  for (const bool purge : {true, false}) {
    SCOPED_TRACE(purge ? "purge" : "disconnect");
    AppFixture f;
    std::vector<vb::gui::state::CancelToken> running;
    // Walks the list of scopes instead of naming them, so a scope added to that list is covered
    // without changing the test.
    for (const auto scope : vb::gui::state::cancel::kAllScopes)
      running.push_back(f.app->state()->install_cancel(scope));
    // The removal itself is queued behind the held pool and dropped with it.
    vb::gui_test::HeldBlockingPool pool(f.context->runtime());
    if (purge)
      f.dispatch(UiEvent::PurgeRequested{std::nullopt});
    else
      f.dispatch(UiEvent::DisconnectRequested{std::nullopt});
    // Checked right after the dispatch, while the held pool keeps the removal from starting, so
    // the jobs are stopped before anything is removed.
    for (const auto& token : running) EXPECT_TRUE(token.is_cancelled());
    // Discards the queued removal, so it does not run when the pool is let go.
    pool.drop_queued();
  }
}

// Where the file says nothing, the gateway shows a default address, while the other settings are
// null so that the page can tell unset from set.
TEST(GuiHandlersSettings, WithoutAConfigurationFileTheSnapshotShowsTheDefaults) {
  AppFixture f;
  auto snapshot = vb::gui::handlers::settings_write::build_snapshot(f.autostart);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const auto value = veltranquist_json::to_raw(*snapshot);
  const auto& o = value.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Compares the order as well as the names, so a key that is added, dropped or moved fails here.
  EXPECT_THAT(keys, ElementsAre("gateway_url", "auth_scheme", "models", "pinned_pubkey", "config_file",
                                "config_malformed", "schedule"));
  EXPECT_FALSE(o.at("gateway_url").as_string().empty());
  EXPECT_TRUE(o.at("auth_scheme").is_null());
  EXPECT_TRUE(o.at("models").is_null());
  EXPECT_TRUE(o.at("pinned_pubkey").is_null());
  EXPECT_TRUE(o.at("config_malformed").is_null());
  EXPECT_EQ(o.at("config_file"), json::value(f.home.config_file().string()));
  EXPECT_EQ(o.at("schedule").at("label"), json::value(std::string(vb::install::schedule::schedule_label())));
  EXPECT_TRUE(o.at("schedule").at("verdict").as_object().contains("tone"));
}

// The first file pins a key for the gateway it uses, the second for a different one. In effect is
// just the pin whose gateway matches gateway_url.
TEST(GuiHandlersSettings, PinsAndClaudeValuesAreShownAsTheFileHoldsThem) {
  AppFixture f;
  f.home.write_config(
      "gateway_url = \"https://gw.example\"\n[claude]\nauth_scheme = \"bearer\"\nmodels = [\"m1\"]\n"
      "[sync.trust]\ngateway = \"https://gw.example\"\nkey = \"" +
      std::string(kPinKey) + "\"\nsource = \"operator\"\n");
  auto snapshot = vb::gui::handlers::settings_write::build_snapshot(f.autostart);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const auto value = veltranquist_json::to_raw(*snapshot);
  EXPECT_EQ(value.at("auth_scheme"), "bearer");
  EXPECT_EQ(value.at("models"), json::parse(R"(["m1"])"));
  // The snapshot names where the pin was found: the file's "operator" source is shown as "config
  // file".
  EXPECT_EQ(value.at("pinned_pubkey"),
            json::parse(R"({"value": ")" + std::string(kPinKey) + R"(", "source": "config file"})"));

  // Here gateway_url is other.example while the pin still belongs to gw.example, so the pin must
  // not be shown.
  f.home.write_config(
      "gateway_url = \"https://other.example\"\n[sync.trust]\ngateway = \"https://gw.example\"\nkey = \"" +
      std::string(kPinKey) + "\"\nsource = \"operator\"\n");
  snapshot = vb::gui::handlers::settings_write::build_snapshot(f.autostart);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_TRUE(veltranquist_json::to_raw(*snapshot).at("pinned_pubkey").is_null())
      << "an operator pin of another gateway is not in effect";
}

TEST(GuiHandlersSettings, AnUnreadableFileIsReportedAndAReadWithoutAPageDoesNothing) {
  AppFixture f;
  f.open_window();
  f.home.write_config("gateway_url = [\n");
  f.dispatch(UiEvent::SettingsReadRequested{std::nullopt});
  // Not even the load error is sent, since there is no page to receive it.
  EXPECT_TRUE(f.scripts().empty());

  f.dispatch(UiEvent::SettingsReadRequested{kPage});
  ASSERT_EQ(f.replies().size(), 1u);
  EXPECT_EQ(f.replies()[0].at("ok"), false) << "a configuration that cannot be loaded fails the read";
  EXPECT_EQ(f.replies()[0].at("error").at("code"), "internal");
}

TEST(GuiHandlersAutostart, AnUnknownStatusOnlyWarns) {
  AppFixture f;
  // Presets the cached status that the toggle goes by. With Unknown it cannot tell whether to add
  // or remove the login item, so it must do neither.
  f.autostart.set(vb::install::schedule::StatusCache::Agent::Login, vb::install::schedule::ScheduleStatus::Unknown);
  const auto before = f.activity().size();
  f.dispatch(UiEvent::AutostartToggleRequested{});
  const auto after = f.activity();
  // Exactly one line is added, so the warning was not followed by an attempt to register or remove
  // anything.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back().level, LogLevel::Warn);
  EXPECT_EQ(after.back().line, "start at login: could not ask the scheduler whether it is registered");
}

TEST(GuiHandlersAutostart, TheToggleWritesAndRemovesTheLoginItem) {
  AppFixture f;
  // The entry lies inside the fixture's temporary directory, so the real login items of the
  // account are not touched.
  const auto entry = f.home.dir.path() / "config/autostart/io.veltranquist.bridge-gui.desktop";
  f.dispatch(UiEvent::AutostartToggleRequested{});
  ASSERT_TRUE(std::filesystem::exists(entry));
  // The line breaks on both sides make this match the complete line, so extra arguments after
  // "gui" would fail it.
  EXPECT_NE(vb::fsutil_test::slurp(entry).find("\nExec=/opt/quenvar/quenvar-bridge gui\n"), std::string::npos);
  EXPECT_EQ(f.activity().back().level, LogLevel::Info);
  EXPECT_EQ(f.activity().back().line,
            "login agent: io.veltranquist.bridge-gui (loaded in " + entry.parent_path().string() + ")");
  // The first toggle must update the cached status as well as write the file. The second one goes
  // by that status, and a stale value would make it register the item again instead of removing
  // it.
  EXPECT_EQ(f.autostart.get(vb::install::schedule::StatusCache::Agent::Login),
            vb::install::schedule::ScheduleStatus::Installed);

  f.dispatch(UiEvent::AutostartToggleRequested{});
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(f.activity().back().line, "start at login disabled: io.veltranquist.bridge-gui");
}

}  // namespace
