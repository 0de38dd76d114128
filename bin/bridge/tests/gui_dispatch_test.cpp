// Where the desktop's events go: the at-once routes, the agent actions,
// set-up completion, first use, cancellation and the progress push.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/gui/dispatch.hpp>
#include <veltranquist_bridge/gui/menu.hpp>
#include <veltranquist_bridge/gui/tray.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "gui_app_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace json = boost::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vb::gui_test::AppFixture;
using vb::gui_test::UiEvent;
using vb::wire::ipc::ReplyTarget;
using veltranquist_models::HostKind;

namespace {

// Both prefixes are cut off by their length in the two helpers below, so they must match the start
// of the generated script character for character. The chained && makes the call do nothing in a
// page that has no bridge object or no such function on it.
constexpr std::string_view kReplyPrefix = "window.__bridge && window.__bridge.reply && window.__bridge.reply(";
constexpr std::string_view kEmitPrefix = "window.__bridge && window.__bridge.emit && window.__bridge.emit(";

// The payload of a reply or push script.
json::value payload_of(const std::string& script) {
  // The kind of script decides how many arguments come before the payload: two for a reply, one
  // for a push.
  const bool reply = script.starts_with(kReplyPrefix);
  EXPECT_TRUE(reply || script.starts_with(kEmitPrefix)) << script;
  auto args = script.substr((reply ? kReplyPrefix : kEmitPrefix).size());
  // Cuts the two characters that close the call. For a push, `"log", {"id":1});` becomes `"log",
  // {"id":1}`.
  args = args.substr(0, args.size() - 2);
  // Only the leading separators are searched for, so a comma and space inside the payload do no
  // harm. In `"log", {"id":1}` the separator is found at 5 and the payload starts at 7; a reply
  // needs a second search from behind the first separator.
  std::size_t at = args.find(", ");
  if (reply) at = args.find(", ", at + 2);
  return json::parse(args.substr(at + 2));
}

// Takes push scripts only. The channel is the first argument and is written as a JSON string, so
// parsing the text up to the first separator also removes the quotes: `"log"` gives log.
std::string channel_of(const std::string& script) {
  EXPECT_THAT(script, StartsWith(kEmitPrefix));
  const auto args = script.substr(kEmitPrefix.size());
  return std::string(json::parse(args.substr(0, args.find(", "))).as_string());
}

TEST(GuiDispatch, TheSettingsWindowOpensOnceAndIsFocusedAfterwards) {
  AppFixture f;
  f.dispatch(UiEvent::OpenSettings{});
  ASSERT_TRUE(f.app->settings_window());
  ASSERT_EQ(f.loop.fake_windows.windows.size(), 1u);
  auto* window = f.loop.fake_windows.windows[0];
  EXPECT_TRUE(window->visible);
  // Hiding the fake window by hand gives the later visibility check its meaning: the events have
  // to show the window again, not just leave it as it was.
  window->visible = false;
  f.dispatch(UiEvent::FocusWindow{});
  f.dispatch(UiEvent::OpenSettings{});
  EXPECT_EQ(f.loop.fake_windows.windows.size(), 1u) << "no second window";
  EXPECT_EQ(f.loop.fake_windows.webviews.size(), 1u);
  EXPECT_TRUE(window->visible);
  // The two events after the opening account for one focus call each. The lower bound leaves room
  // for the opening itself to focus the window as well.
  EXPECT_GE(window->focus_calls, 2);

  // The page's messages come back as inbound events.
  f.loop.fake_windows.webviews[0]->post(R"({"id":1,"mount":2,"cmd":"sync"})");
  // Reading the posted events also empties the queue. That is why a single event is expected again
  // after the inbound one has been dispatched.
  auto posted = f.posted();
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_NE(posted[0].as<UiEvent::IpcInbound>(), nullptr);
  // Dispatching the raw message does not run the command. It is decoded and posted as an event of
  // its own, which a later turn of the loop would handle.
  f.dispatch(std::move(posted[0]));
  posted = f.posted();
  ASSERT_EQ(posted.size(), 1u);
  // The reply target is written mount first, then id, so mount 2 and id 1 of the message become
  // {2, 1}. Swapping the two would address the answer to another request.
  EXPECT_EQ(posted[0].as<UiEvent::SyncRequested>()->reply_to, (ReplyTarget{2, 1}));
}

TEST(GuiDispatch, FocusWithoutAWindowOpensIt) {
  AppFixture f;
  f.dispatch(UiEvent::FocusWindow{});
  EXPECT_TRUE(f.app->settings_window());
}

TEST(GuiDispatch, ADeviceActionIsRecordedAndTheWindowShown) {
  AppFixture f;
  f.dispatch(UiEvent::OpenDeviceAction{vb::wire::DeviceAction::RemoveApplication});
  // No window is open when the event arrives, so the action is looked for in the state snapshot
  // and not in a script sent to a page.
  EXPECT_EQ(f.app->state()->snapshot().pending_device_action, vb::wire::DeviceAction::RemoveApplication);
  EXPECT_TRUE(f.app->settings_window());
}

TEST(GuiDispatch, SyncStartedAndStateRefreshed) {
  AppFixture f;
  f.dispatch(UiEvent::SyncStarted{});
  EXPECT_TRUE(f.app->state()->snapshot().sync_in_flight);
  // Emptying a field that loading fills turns it into a marker: if it is set after the event, the
  // handler has read the state again.
  f.app->state()->snap_mut()->plugins_dir.reset();
  f.dispatch(UiEvent::StateRefreshed{});
  EXPECT_TRUE(f.app->state()->snapshot().plugins_dir) << "the state was reloaded";
}

TEST(GuiDispatch, SyncStepsArePushedWithThePluginCountInThePluginPhase) {
  AppFixture f;
  f.open_window();
  // The four values are phase, item, current and total. The second step has an empty item and
  // another phase, which covers the null item and the absent plugin count.
  f.dispatch(UiEvent::SyncStep{{"plugins", "acme-tools", 2, 5}});
  f.dispatch(UiEvent::SyncStep{{"manifest", "", 0, 0}});
  ASSERT_EQ(f.scripts().size(), 2u);
  EXPECT_EQ(channel_of(f.scripts()[0]), "sync.progress");
  const auto first = payload_of(f.scripts()[0]);
  // The keys are collected in order and compared apart from the values, because comparing two JSON
  // objects with == ignores the order of their keys.
  std::vector<std::string> keys;
  for (const auto& kv : first.as_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("phase", "item", "current", "total", "detail", "plugins"));
  // The plugin count repeats current and total under other names: step 2 of 5 is sent as done 2,
  // total 5.
  EXPECT_EQ(first.at("plugins"), json::parse(R"({"done": 2, "total": 5})"));
  EXPECT_EQ(std::string(first.at("detail").as_string()),
            vb::progress::SyncProgress({"plugins", "acme-tools", 2, 5}).label());
  const auto second = payload_of(f.scripts()[1]);
  EXPECT_FALSE(second.as_object().contains("plugins"));
  EXPECT_TRUE(second.at("item").is_null());
}

TEST(GuiDispatch, CancellationAnswersWhetherSomethingWasCancelled) {
  AppFixture f;
  f.open_window();
  // Counts are compared with this starting value, so lines logged while the fixture was set up do
  // not matter.
  const auto before = f.activity().size();
  // No login has been started, so this scope has nothing to cancel. That is still a successful
  // answer, with ok true and cancelled false.
  f.dispatch(UiEvent::CancelInFlight{vb::gui::state::CancelScope::Login, ReplyTarget{0, 1}});
  ASSERT_EQ(f.scripts().size(), 1u);
  EXPECT_EQ(payload_of(f.scripts()[0]), json::parse(R"({"ok": true, "value": {"cancelled": false}})"));
  EXPECT_EQ(f.activity().size(), before) << "nothing cancelled, nothing logged";

  // The token is held here the way a running sync would hold it. The request has to reach this
  // very token, not just change the state's own record.
  auto token = f.app->state()->install_cancel(vb::gui::state::CancelScope::Sync);
  f.dispatch(UiEvent::CancelInFlight{vb::gui::state::CancelScope::Sync, ReplyTarget{0, 2}});
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(payload_of(f.scripts()[1]), json::parse(R"({"ok": true, "value": {"cancelled": true}})"));
  EXPECT_EQ(f.activity_lines().back(), "Cancelled sync");

  f.dispatch(UiEvent::CancelInFlight{std::nullopt, ReplyTarget{0, 3}});
  EXPECT_EQ(payload_of(f.scripts()[2]), json::parse(R"({"ok": true, "value": {"cancelled": true}})"))
      << "cancelling everything answers true even with nothing running";
  // The form without a scope also writes its log line, whereas the login request above, which
  // cancelled nothing, wrote none.
  EXPECT_EQ(f.activity_lines().back(), "Cancelled in-flight tasks");

  // Scope and reply target are independent of each other: with both left out the request is still
  // accepted, and the number of scripts stays at three.
  f.dispatch(UiEvent::CancelInFlight{std::nullopt, std::nullopt});
  EXPECT_EQ(f.scripts().size(), 3u) << "without a target nothing is sent";
}

TEST(GuiDispatch, SetupCompleteIsIgnoredDuringFirstUse) {
  AppFixture f;
  // While a first-use run is active, the completion event must leave three things untouched: the
  // flag in the state, the activity log and the marker file on disk. Each is checked below.
  f.app->state()->begin_first_run({{HostKind::Codex, "Codex"}}, f.unix_now);
  const auto before = f.activity().size();
  f.dispatch(UiEvent::SetupComplete{});
  EXPECT_FALSE(f.app->state()->snapshot().agents_onboarded);
  EXPECT_EQ(f.activity().size(), before);
  EXPECT_FALSE(std::filesystem::exists(f.home.metadata_dir() / "onboarded.json"));

  // Ending the run is the one thing that changes before the same event is sent again, so the
  // different outcome comes from the run no longer being active.
  f.app->state()->finish_first_run(vb::gui::first_run::FirstRunPhase::Complete);
  f.dispatch(UiEvent::SetupComplete{});
  EXPECT_TRUE(f.app->state()->snapshot().agents_onboarded);
  EXPECT_TRUE(std::filesystem::exists(f.home.metadata_dir() / "onboarded.json"));
  EXPECT_EQ(f.activity_lines().back(), "setup marked complete by user");
}

TEST(GuiDispatch, FirstUseStartsWithEveryRegisteredAgent) {
  AppFixture f;
  f.dispatch(UiEvent::FirstRunStart{});
  const auto run = f.app->state()->snapshot().first_run;
  EXPECT_TRUE(run.active);
  EXPECT_EQ(run.started_at_unix, f.unix_now);
  // The expected list is worked out from the registry and not written down, so the test holds
  // whichever agents are registered where it runs.
  std::vector<HostKind> expected;
  for (const auto* host : vb::integration::registry::host_apps()) expected.push_back(host->id());
  // Claude Code is added apart from the registered agents, after them, and only if an installed
  // agent is found. The comparison below is of vectors, so this order is part of what is checked.
  if (vb::integration::claude_code_cli::enrol::installed_agent() != nullptr) expected.push_back(HostKind::ClaudeCode);
  std::vector<HostKind> hosts;
  for (const auto& h : run.hosts) hosts.push_back(h.host);
  EXPECT_EQ(hosts, expected);
  EXPECT_THAT(f.activity_lines(), Contains("First use: syncing your organisation's settings…"));
  EXPECT_TRUE(f.app->auto_sync_done()) << "the first-use sync stands in for the automatic one";
  // Starting the run only queues the sync request; the sync itself does not run within this
  // dispatch.
  EXPECT_THAT(f.posted_kinds(), Contains("SyncRequested"));
}

TEST(GuiDispatch, EnrollingAnAgentOtherThanClaudeCodeIsRefused) {
  AppFixture f;
  f.open_window();
  f.dispatch(UiEvent::AgentEnrol{HostKind::Codex, ReplyTarget{0, 7}});
  // A refused request produces two scripts, an error push for the page at large and a reply for
  // the caller, so the reply is at index 1.
  ASSERT_EQ(f.scripts().size(), 2u);
  EXPECT_EQ(channel_of(f.scripts()[0]), "error") << "the failure is pushed before the reply";
  EXPECT_EQ(payload_of(f.scripts()[1]), json::parse(R"({"ok": false, "error": {"scope": "host", "code": "invalid_args",
                            "message": "codex is not enrolled through its settings file"}})"));
}

TEST(GuiDispatch, UninstallKeepsAConfigurationASiblingStillUses) {
  AppFixture f;
  f.open_window();
  // Only the sibling is enabled, not the agent being uninstalled. The sibling alone must be enough
  // to keep the shared configuration.
  f.app->state()->snap_mut()->enabled_hosts = {HostKind::OpenCodeCli};
  f.dispatch(UiEvent::AgentUninstall{HostKind::OpenCode, ReplyTarget{0, 8}});
  ASSERT_EQ(f.scripts().size(), 1u);
  // Keeping the configuration counts as success: ok is true, removed is false, and retained_for
  // names the agent that needs it. With no error there is no error push, hence the single script.
  EXPECT_EQ(payload_of(f.scripts()[0]),
            json::parse(R"({"ok": true, "value": {"removed": false, "retained_for": "opencode-cli"}})"));
  EXPECT_EQ(f.activity_lines().back(),
            "[opencode] shares its configuration with opencode-cli, which is still enabled; nothing removed");
  auto posted = f.posted();
  ASSERT_EQ(posted.size(), 1u);
  const auto* host = posted[0].as<UiEvent::Host>();
  ASSERT_NE(host, nullptr);
  // std::get throws if the event holds another case, so a different agent event fails the test
  // here.
  const auto& probe = std::get<vb::gui::hosts::HostUiEvent::ProbeRequested>(host->event.value);
  EXPECT_EQ(probe.host_id, HostKind::OpenCode);
  EXPECT_EQ(probe.cause, vb::gui::hosts::ProbeCause::Manual);
  // The uninstall request has already had its answer above. The follow-up probe carries no target,
  // so it cannot answer the same request a second time.
  EXPECT_FALSE(probe.reply_to);
}

TEST(GuiDispatch, OpeningAnAgentThatCannotBeOpened) {
  AppFixture f;
  f.open_window();
  f.dispatch(UiEvent::AgentOpen{HostKind::CodexCli, ReplyTarget{0, 9}});
  // As with a refused enrolment, the error push comes first and the reply second.
  ASSERT_EQ(f.scripts().size(), 2u);
  const auto reply = payload_of(f.scripts()[1]);
  EXPECT_EQ(reply.at("error").at("scope"), "host");
  EXPECT_EQ(reply.at("error").at("code"), "internal");
  // Only the start of the message is fixed. The text behind the colon is the cause of the failed
  // opening, which this test leaves open. The agent appears here by its display name, not by its
  // identifier.
  EXPECT_THAT(std::string(reply.at("error").at("message").as_string()), StartsWith("open host Codex CLI failed: "));
  EXPECT_THAT(f.activity_lines().back(), StartsWith("open host Codex CLI failed: "));
}

TEST(GuiDispatch, PushesAndStatistics) {
  AppFixture f;
  f.open_window();
  // The channel and value are handed on as given, while the statistics event carries no data and
  // its payload is put together by the handler.
  f.dispatch(UiEvent::IpcEmit{"log", json::parse(R"({"id": 1})")});
  f.dispatch(UiEvent::ProxyStatsTick{});
  ASSERT_EQ(f.scripts().size(), 2u);
  EXPECT_EQ(channel_of(f.scripts()[0]), "log");
  EXPECT_EQ(channel_of(f.scripts()[1]), "proxy.stats");
  // The whole object is compared, so an added or missing counter fails the test just as a wrong
  // number does.
  EXPECT_EQ(payload_of(f.scripts()[1]),
            json::parse(R"({"forwarded_total": 0, "messages_total": 0, "tokens_in_total": 0, "tokens_out_total": 0,
                            "last_status": 0, "last_latency_ms": 0, "last_forwarded_at_unix": 0})"))
      << "a process that only attached shows zeros";
}

TEST(GuiDispatch, QuitLeavesTheLoop) {
  AppFixture f;
  // Created before the event is dispatched, so that it is already capturing when the message is
  // logged.
  vb::obs::capture::Capture capture;
  f.dispatch(UiEvent::Quit{});
  EXPECT_TRUE(f.loop.exit_requested);
  EXPECT_EQ(capture.with_message("gui quit requested; leaving the event loop").size(), 1u);
  // A second termination signal finds the loop already leaving.
  f.dispatch(UiEvent::Quit{});
  EXPECT_TRUE(f.loop.exit_requested);
}

TEST(GuiDispatch, LoopCallbacks) {
  AppFixture f;
  // Start-up happens in this one callback: it builds the tray, the menu bar and the settings
  // window, then leaves its probes in the queue.
  f.app->can_create_surfaces(f.loop);
  EXPECT_TRUE(f.app->tray());
  EXPECT_TRUE(f.app->menu_bar());
  EXPECT_TRUE(f.app->settings_window()) << "the window opens at start-up";
  auto kinds = f.posted_kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], "GatewayProbeRequested");
  // One gateway probe plus one event for each registered agent: three registered agents would make
  // four events.
  EXPECT_EQ(kinds.size(), 1 + vb::integration::registry::host_apps().size());

  // Woken: every queued event is dispatched in order, then the queue is empty.
  f.app->events().send_event(UiEvent::SyncStarted{});
  f.app->events().send_event(UiEvent::IpcEmit{"log", json::value(1)});
  // Of the two queued events only the second runs a script, so the count may grow by just one
  // although both are dispatched.
  const auto scripts_before = f.scripts().size();
  f.app->proxy_wake_up(f.loop);
  EXPECT_TRUE(f.app->state()->snapshot().sync_in_flight);
  EXPECT_EQ(f.scripts().size(), scripts_before + 1);
  EXPECT_TRUE(f.posted().empty());

  // A theme change of the settings window is pushed; other windows are ignored.
  const auto id = f.loop.fake_windows.windows[0]->id();
  // The flag says whether the theme is dark: true is pushed to the page as the text "dark".
  f.app->window_event(f.loop, id, vb::gui::platform::window_events::ThemeChanged{true});
  EXPECT_EQ(channel_of(f.scripts().back()), "os.theme-changed");
  EXPECT_EQ(payload_of(f.scripts().back()), json::parse(R"({"theme": "dark"})"));
  const auto count = f.scripts().size();
  // The fixture has opened one window, so an id 100 higher belongs to none of its windows.
  f.app->window_event(f.loop, vb::gui::platform::WindowId{id.value + 100},
                      vb::gui::platform::window_events::ThemeChanged{false});
  EXPECT_EQ(f.scripts().size(), count);

  // A tray build failure leaves the application without tray and menu bar.
  AppFixture g;
  g.tray->fail_status_item = "no status bar";
  g.app->platform_tray().reset();
  g.app->can_create_surfaces(g.loop);
  EXPECT_FALSE(g.app->tray());
  EXPECT_FALSE(g.app->menu_bar());
  // The failure does not end start-up. The settings window still opens, which leaves the user a
  // way into the application without a tray.
  EXPECT_TRUE(g.app->settings_window());
}

}  // namespace
