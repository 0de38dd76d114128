#pragma once
// This platform's event loop: the callbacks run on the thread that calls
// `run`, which sleeps on a condition variable between rounds (never longer
// than a second, nor longer than the handler asked). Other threads reach it
// through the waker or by posting platform work (the web view's window
// events and page requests), which the loop runs in arrival order.
#include <chrono>
#include <condition_variable>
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
  // Main thread: waits until something arrives or `until`, then takes it all.
  Round wait(std::chrono::steady_clock::time_point until);
  // Main thread: nothing more is taken; queued work is dropped.
  void end();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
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
