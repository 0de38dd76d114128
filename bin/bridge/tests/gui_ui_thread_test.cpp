// The desktop's state is the UI thread's: a touch from any other thread is
// refused before it reads or changes anything.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <veltranquist_bridge/gui/tray.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>

#include "gui_app_test_support.hpp"

namespace vb = veltranquist_bridge;
using vb::gui::app::WrongThread;
using vb::gui_test::AppFixture;
using vb::gui_test::UiEvent;

namespace {

// True when `touch` threw WrongThread on a thread of its own.
bool refused_off_thread(const std::function<void()>& touch) {
  bool refused = false;
  std::thread([&] {
    try {
      touch();
    } catch (const WrongThread&) {
      refused = true;
    }
  }).join();
  return refused;
}

TEST(GuiUiThread, EveryPartOfTheStateIsRefusedOffTheUiThreadAndServedOnIt) {
  AppFixture f;
  auto& app = *f.app;
  const struct {
    const char* part;
    std::function<void()> touch;
  } cases[] = {
      {"state", [&] { (void)app.state(); }},
      {"settings window", [&] { (void)app.settings_window(); }},
      {"tray", [&] { (void)app.tray(); }},
      {"page mount", [&] { app.page_mount() = 7; }},
      {"delivery failing", [&] { app.delivery_failing() = true; }},
      {"unattended repairs", [&] { (void)app.unattended_repairs(); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(refused_off_thread(c.touch)) << c.part;
    EXPECT_NO_THROW(c.touch()) << c.part << " on the UI thread";
  }
}

TEST(GuiUiThread, AnEventDispatchedOffTheUiThreadChangesNothing) {
  AppFixture f;
  EXPECT_TRUE(refused_off_thread([&] { f.dispatch(UiEvent::SyncStarted{}); }));
  EXPECT_FALSE(f.app->state()->snapshot().sync_in_flight);
  f.dispatch(UiEvent::SyncStarted{});
  EXPECT_TRUE(f.app->state()->snapshot().sync_in_flight);
}

}  // namespace
