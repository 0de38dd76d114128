/*
 * Runs the application's callbacks in rounds on one thread while GLib dispatches in between.
 * Signal handlers and other threads leave work or a wake flag in the shared core; a round sleeps
 * until something arrives or the time is up, takes everything at once, then runs the work in order
 * and the wake callback last. An exit request is checked after each callback, and ending the core
 * makes later posts and wakes do nothing.
 */
#include <veltranquist_bridge/gui/platform/native/event_loop.hpp>

#include <glib.h>

#include <algorithm>
#include <utility>

namespace veltranquist_bridge::gui::platform::native {

namespace {

// Holds the core weakly, so a waker kept by another thread neither extends the core's life nor
// fails once it is gone.
class CoreWaker final : public Waker {
 public:
  explicit CoreWaker(std::weak_ptr<LoopCore> core) : core_(std::move(core)) {}
  void wake() override {
    if (auto core = core_.lock()) core->wake();
  }

 private:
  std::weak_ptr<LoopCore> core_;
};

class Active final : public ActiveLoop {
 public:
  explicit Active(Windows& windows) : windows_(windows) {}
  void exit() override { exit_ = true; }
  void wait_for(std::chrono::milliseconds timeout) override {
    // A request of 5000 ms becomes 1000 and a negative one becomes 0; the last call before the
    // sleep wins.
    timeout_ = std::clamp(timeout, std::chrono::milliseconds(0), kMaxSleep);
  }
  Windows& windows() override { return windows_; }

  bool exiting() const { return exit_; }
  // The sleep the last round asked for; the next round starts from the maximum.
  std::chrono::milliseconds take_timeout() { return std::exchange(timeout_, kMaxSleep); }

 private:
  Windows& windows_;
  bool exit_ = false;
  std::chrono::milliseconds timeout_ = kMaxSleep;
};

}  // namespace

void LoopCore::post(Work work) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    work_.push_back(std::move(work));
  }
  // Thread-safe: makes a sleeping iteration of the main context return.
  g_main_context_wakeup(nullptr);
}

void LoopCore::wake() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    // A flag, not a count: several wakes before the next round lead to a single proxy_wake_up.
    woken_ = true;
  }
  g_main_context_wakeup(nullptr);
}

bool LoopCore::arrived() {
  std::lock_guard lock(mutex_);
  return woken_ || !work_.empty();
}

LoopCore::Round LoopCore::wait(std::chrono::steady_clock::time_point until) {
  // GTK, the web view and the bus connection dispatch from here; their
  // signals post work, and a wake from another thread interrupts the sleep.
  while (!arrived()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // Rounded up, so 0.3 ms left sleeps 1 ms instead of spinning on a zero timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    // Only there to end the iteration at `until`.
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(left, 1)));
    g_source_set_callback(
        timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // The iteration may have ended for another reason; without this the unused timer would stay
    // attached and end a later sleep early.
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  std::lock_guard lock(mutex_);
  Round round;
  round.woken = std::exchange(woken_, false);
  round.work.swap(work_);
  return round;
}

void LoopCore::end() {
  std::deque<Work> dropped;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // After the swap the destructors run unlocked. Under the lock, a post from one of them would
    // deadlock on this non-recursive mutex; now it sees ended_ and returns.
    dropped.swap(work_);
  }
  // Dropped outside the lock: work may own answers that post on destruction.
}

NativeEventLoop::NativeEventLoop(std::shared_ptr<LoopCore> core, std::unique_ptr<Windows> windows)
    : core_(std::move(core)), windows_(std::move(windows)) {}

NativeEventLoop::~NativeEventLoop() { core_->end(); }

std::shared_ptr<Waker> NativeEventLoop::waker() { return std::make_shared<CoreWaker>(core_); }

std::expected<void, std::string> NativeEventLoop::run(LoopHandler& handler) {
  if (ran_) return std::unexpected(std::string("the event loop has already run"));
  ran_ = true;
  // Ends the core on each way out of run, an exception from the handler included.
  struct Ending {
    LoopCore& core;
    ~Ending() { core.end(); }
  } ending{*core_};

  Active active(*windows_);
  handler.new_events(active, StartCause::Init);
  if (active.exiting()) return {};
  handler.can_create_surfaces(active);
  if (active.exiting()) return {};
  for (;;) {
    handler.about_to_wait(active);
    if (active.exiting()) return {};
    const auto until = std::chrono::steady_clock::now() + active.take_timeout();
    LoopCore::Round round = core_->wait(until);
    const bool early = round.woken || !round.work.empty();
    handler.new_events(active, early ? StartCause::Wake : StartCause::WaitTimeout);
    if (active.exiting()) return {};
    // An exit inside one piece of work drops the rest of the round unrun.
    for (LoopCore::Work& work : round.work) {
      work(handler, active);
      if (active.exiting()) return {};
    }
    if (round.woken) {
      handler.proxy_wake_up(active);
      if (active.exiting()) return {};
    }
  }
}

}  // namespace veltranquist_bridge::gui::platform::native
