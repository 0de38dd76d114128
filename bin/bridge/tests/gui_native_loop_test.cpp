/*
 * Drives a NativeEventLoop over fake windows and checks the order, thread and timing of the
 * callbacks a handler gets. The tests build a Loop and a Recorder and set `on` before calling run,
 * so that posting, waking, waiting and exiting happen inside callbacks. run holds the test's own
 * thread until some callback calls exit, and the recorded names are compared after it returns.
 */
#include <veltranquist_bridge/gui/platform/native/event_loop.hpp>
#include <veltranquist_bridge/gui/platform/platform.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <veltranquist_bridge_testing/gui/fake_platform.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

namespace vb = veltranquist_bridge;
namespace gp = vb::gui::platform;
using namespace std::chrono_literals;
using gp::native::LoopCore;
using gp::native::NativeEventLoop;
using ::testing::ElementsAre;
using vb::testing::IsOk;

namespace {

// Records every callback by name; `on` lets a test act inside one.
class Recorder final : public gp::LoopHandler {
 public:
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  std::function<void(const std::string&, gp::ActiveLoop&)> on;

  void can_create_surfaces(gp::ActiveLoop& l) override { note("surfaces", l); }
  void proxy_wake_up(gp::ActiveLoop& l) override { note("wake", l); }
  void new_events(gp::ActiveLoop& l, gp::StartCause cause) override {
    note(cause == gp::StartCause::Init ? "new:init" : cause == gp::StartCause::Wake ? "new:wake" : "new:timeout", l);
  }
  // The name carries the window id and the index of the event's variant alternative. "window:2:1"
  // is window 2 with alternative 1, CloseRequested, and Focused has index 2, so reordering the
  // variant changes the strings expected below.
  void window_event(gp::ActiveLoop& l, gp::WindowId id, const gp::WindowEvent& e) override {
    note("window:" + std::to_string(id.value) + ":" + std::to_string(e.index()), l);
  }
  void about_to_wait(gp::ActiveLoop& l) override { note("wait", l); }

 private:
  // The name is stored before `on` runs, so a callback that exits the loop is still the last
  // entry. There is no lock, which relies on the callbacks coming one at a time.
  void note(std::string what, gp::ActiveLoop& l) {
    calls.push_back(what);
    threads.push_back(std::this_thread::get_id());
    if (on) on(what, l);
  }
};

struct Loop {
  // Declared before `loop`, whose initialiser copies it. Sharing the core lets a test post work
  // while the loop is running.
  std::shared_ptr<LoopCore> core = std::make_shared<LoopCore>();
  NativeEventLoop loop{core, std::make_unique<gp::testing::FakeWindows>()};
};

}  // namespace

TEST(NativeEventLoop, StartsWithInitSurfacesAndATickThenExits) {
  Loop l;
  Recorder r;
  r.on = [](const std::string& what, gp::ActiveLoop& loop) {
    if (what == "wait") loop.exit();
  };
  EXPECT_THAT(l.loop.run(r), IsOk());
  EXPECT_THAT(r.calls, ElementsAre("new:init", "surfaces", "wait"));
  for (auto id : r.threads) EXPECT_EQ(id, std::this_thread::get_id());
  // A loop runs once.
  EXPECT_FALSE(l.loop.run(r));
}

TEST(NativeEventLoop, AWakeFromAnotherThreadRunsProxyWakeUpOnTheLoopsThread) {
  Loop l;
  Recorder r;
  auto waker = l.loop.waker();
  // Lives outside the lambda so that it can be joined after run returns; destroying a thread that
  // is still joinable ends the program.
  std::thread other;
  r.on = [&](const std::string& what, gp::ActiveLoop& loop) {
    if (what == "surfaces") other = std::thread([waker] { waker->wake(); });
    if (what == "wake") loop.exit();
  };
  EXPECT_THAT(l.loop.run(r), IsOk());
  other.join();
  // When the wake lands is not fixed, and a timeout round may come first. The shortest run is
  // new:init, surfaces, wait, new:wake, wake, which makes five; only the last two are then checked
  // by place.
  ASSERT_GE(r.calls.size(), 5u);
  EXPECT_EQ(r.calls.back(), "wake");
  EXPECT_EQ(r.calls[r.calls.size() - 2], "new:wake");
  for (auto id : r.threads) EXPECT_EQ(id, std::this_thread::get_id());
  // After the loop has ended a wake changes nothing and does not block.
  waker->wake();
}

TEST(NativeEventLoop, PostedWorkRunsInOrderBeforeTheWakeOfTheSameRound) {
  Loop l;
  Recorder r;
  auto waker = l.loop.waker();
  r.on = [&](const std::string& what, gp::ActiveLoop& loop) {
    if (what == "surfaces") {
      // Joining inside the callback puts the three items and the wake in place before the loop
      // goes on, so one round finds them all.
      std::thread([&] {
        for (std::uint64_t i = 1; i <= 3; ++i) {
          l.core->post([i](gp::LoopHandler& h, gp::ActiveLoop& a) {
            h.window_event(a, gp::WindowId{i}, gp::window_events::Focused{true});
          });
        }
        waker->wake();
      }).join();
    }
    if (what == "wake") loop.exit();
  };
  EXPECT_THAT(l.loop.run(r), IsOk());
  // "wait" comes before "new:wake" although the work is already queued: work posted during
  // can_create_surfaces is run in the next round.
  EXPECT_THAT(r.calls, ElementsAre("new:init", "surfaces", "wait", "new:wake", "window:1:2", "window:2:2", "window:3:2",
                                   "wake"));
}

TEST(NativeEventLoop, ExitInsideWorkSkipsTheRest) {
  Loop l;
  Recorder r;
  r.on = [&](const std::string& what, gp::ActiveLoop&) {
    if (what == "surfaces") {
      for (std::uint64_t i = 1; i <= 3; ++i) {
        // Nobody calls a waker here; posting alone is enough to start a "new:wake" round.
        l.core->post([i](gp::LoopHandler& h, gp::ActiveLoop& a) {
          h.window_event(a, gp::WindowId{i}, gp::window_events::CloseRequested{});
          if (i == 2) a.exit();
        });
      }
    }
  };
  EXPECT_THAT(l.loop.run(r), IsOk());
  EXPECT_THAT(r.calls, ElementsAre("new:init", "surfaces", "wait", "new:wake", "window:1:1", "window:2:1"));
}

TEST(NativeEventLoop, EverySleepIsBoundedByWhatTheTickAsked) {
  Loop l;
  Recorder r;
  int ticks = 0;
  r.on = [&](const std::string& what, gp::ActiveLoop& loop) {
    if (what != "wait") return;
    // The sixth tick exits without sleeping, so six ticks enclose five sleeps and give exactly
    // five "new:timeout" entries.
    if (++ticks == 6) return loop.exit();
    loop.wait_for(20ms);
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(l.loop.run(r), IsOk());
  // Five sleeps of at most 20 ms each, far below the one-second default.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "new:timeout"), 5);
}

TEST(NativeEventLoop, WithoutAnAskTheLoopStillWakesWithinASecond) {
  Loop l;
  Recorder r;
  r.on = [&](const std::string& what, gp::ActiveLoop& loop) {
    if (what == "new:timeout") loop.exit();
    // Asking for longer than the maximum is cut to it.
    if (what == "wait") loop.wait_for(10s);
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(l.loop.run(r), IsOk());
  const auto took = std::chrono::steady_clock::now() - started;
  // One sleep is measured, as the first timeout exits. The lower bound leaves 100 ms of slack
  // under one second, and the upper one lies far below the ten seconds asked for.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}
