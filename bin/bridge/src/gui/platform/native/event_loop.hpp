#pragma once
// This platform's event loop: GLib's main loop, which GTK, the web view and
// the session bus all dispatch through. The callbacks run on the thread that
// calls `run`; between rounds it runs the main context (never longer than a
// second, nor longer than the handler asked). Other threads reach it through
// the waker; the window system's and the web view's signals post platform
// work, which the loop runs in arrival order.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <veltranquist_bridge/gui/platform/loop.hpp>
#include <veltranquist_bridge/gui/platform/window.hpp>

namespace veltranquist_bridge::gui::platform::native {

inline constexpr std::chrono::milliseconds kMaxSleep{1000};

// What the loop and the threads that feed it share.
class LoopCore {
 public:
  // One piece of platform work: it calls at most one handler callback.
  using Work = std::function<void(LoopHandler&, ActiveLoop&)>;

  // Any thread; wakes the loop. Dropped once the loop has ended.
  void post(Work work);
  void wake();

  struct Round {
    bool woken = false;
    std::deque<Work> work;
  };
  // Main thread: runs GLib's main context until something arrives or
  // `until`, then takes it all.
  Round wait(std::chrono::steady_clock::time_point until);
  // Main thread: nothing more is taken; queued work is dropped.
  void end();

 private:
  bool arrived();
  std::mutex mutex_;
  bool woken_ = false;
  bool ended_ = false;
  std::deque<Work> work_;
};

class NativeEventLoop final : public EventLoop {
 public:
  NativeEventLoop(std::shared_ptr<LoopCore> core, std::unique_ptr<Windows> windows);
  ~NativeEventLoop() override;

  std::shared_ptr<Waker> waker() override;
  // Once per loop; a second call fails.
  std::expected<void, std::string> run(LoopHandler& handler) override;

 private:
  std::shared_ptr<LoopCore> core_;
  std::unique_ptr<Windows> windows_;
  bool ran_ = false;
};

}  // namespace veltranquist_bridge::gui::platform::native
