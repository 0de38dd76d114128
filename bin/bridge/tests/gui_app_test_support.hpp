/*
 * Wires a GuiApp to fake platform parts that tests read and change directly. A test edits the
 * state, the clocks or the fakes, hands the app an event through dispatch or calls it itself, then
 * drains the shared queue with posted and checks what the fakes recorded. The two clocks are
 * separate: mono and unix_now each move only when a test moves them. Posted events are returned,
 * not carried out, unless the test dispatches them.
 */
#pragma once
// The desktop application on the fake platform for tests: a temporary home, a
// real shared context (attached, not serving), the event queue, a clock the
// test moves, and an update gate that records what it was asked.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/dispatch.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>
#include <veltranquist_bridge/install/update_gate.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_bridge_testing/gui/fake_platform.hpp>

#include "home_test_support.hpp"

namespace veltranquist_bridge::gui_test {

namespace fp = gui::platform::testing;
using gui::UiEvent;

class RecordingGate final : public install::update_gate::UpdateGate {
 public:
  // Refuses every request with Recent, so no permit is ever handed out. The trigger is stored
  // first, which leaves one entry per request, in the order asked.
  std::expected<std::unique_ptr<install::update_gate::Permit>, install::update_gate::Skipped> begin(
      install::update_gate::Trigger trigger) override {
    triggers.push_back(trigger);
    return std::unexpected(install::update_gate::Skipped{install::update_gate::Skipped::Why::Recent, {}});
  }
  std::vector<install::update_gate::Trigger> triggers;
};

// Declaration order matters. The temporary home and the environment override are in place before
// the context starts, and app comes last so that it is destroyed first, while the fields it points
// to still exist.
struct AppFixture {
  home_test::TempHome home;
  fsutil_test::ScopedEnv org_plugins{brand::get().env("ORG_PLUGINS_SYSTEM"),
                                     (home.dir.path() / "org-plugins").string()};
  std::shared_ptr<BridgeContext> context = BridgeContext::start(ProxyMode::Attach).value();
  std::shared_ptr<fp::FakeWaker> waker = std::make_shared<fp::FakeWaker>();
  std::shared_ptr<gui::EventQueue> queue = std::make_shared<gui::EventQueue>();
  std::shared_ptr<fp::FakeTray> tray = std::make_shared<fp::FakeTray>();
  std::shared_ptr<fp::FakeDesktop> desktop = std::make_shared<fp::FakeDesktop>();
  fp::FakeActiveLoop loop;
  gui::app::Clock::time_point mono{std::chrono::hours(1)};
  std::uint64_t unix_now = 1'800'000'000;
  std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();
  install::schedule::StatusCache autostart;
  // A relaunch after an update starts nothing real: it is recorded here.
  std::vector<std::string> relaunched;
  update::Platform relaunch{
      nullptr, [] { return std::expected<std::filesystem::path, std::error_code>("/opt/quenvar/quenvar-bridge"); },
      [this](const std::string& program, const std::vector<std::string>&) -> std::expected<long, fsutil::IoError> {
        relaunched.push_back(program);
        return 4242;
      },
      home.dir.path() / "gui.lock"};
  std::unique_ptr<gui::GuiApp> app;

  AppFixture() {
    // The clock lambdas read the fields at each call, so a test's change is seen the next time the
    // app asks. They hold this, and autostart and relaunch go in by address, so the fixture must
    // stay where it was built.
    gui::app::AppServices services{[this] { return mono; }, [this] { return unix_now; }, gate, &autostart, &relaunch};
    app = std::make_unique<gui::GuiApp>(context, std::make_shared<gui::AppState>(context),
                                        gui::UiEventProxy(queue, waker), tray, desktop, std::move(services));
  }

  // Every event posted since the last call, oldest first.
  std::vector<UiEvent> posted() {
    // Taking the events empties the queue. posted_kinds goes through here too, so a test can look
    // at one batch through only one of the two.
    auto taken = queue->take_all();
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
  }
  std::vector<std::string> posted_kinds() {
    std::vector<std::string> out;
    for (const auto& e : posted()) out.emplace_back(e.kind());
    return out;
  }

  void dispatch(UiEvent event) { gui::dispatch::dispatch_event(*app, loop, std::move(event)); }

  // Opens the settings window; its web view records every script.
  fp::FakeWebView& open_window() {
    dispatch(UiEvent::OpenSettings{});
    return *loop.fake_windows.webviews.back();
  }
  // Needs open_window first: back() on an empty list of web views is undefined.
  std::vector<std::string>& scripts() { return loop.fake_windows.webviews.back()->scripts; }

  std::vector<activity::LogEntry> activity() const { return context->activity().snapshot_recent(10'000); }
  std::vector<std::string> activity_lines() const {
    std::vector<std::string> out;
    for (const auto& e : activity()) out.push_back(e.line);
    return out;
  }
};

}  // namespace veltranquist_bridge::gui_test
