#pragma once
// How long a serving thread polls its context for the next event before it
// sleeps. On a virtual machine whose idle CPUs halt, waking a sleeping thread
// takes about as long as the wait between a request sent upstream and its
// answer, or between an answer and the agent's next request, so a thread that
// will be woken that soon does better to look for the event itself. The window
// adapts as the kernel's halt polling does: a sleep that ended soon after the
// window grows it, one longer than the longest window shrinks it, so a thread
// that serves rare requests or a slow stream soon polls for nothing.
#include <algorithm>
#include <chrono>

namespace veltranquist_bridge::runtime {

class PollWindow {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kStart = std::chrono::microseconds(50);
  static constexpr Duration kLongest = std::chrono::microseconds(200);

  Duration current() const { return window_; }

  // The thread polled for the window and then slept; `waited` is the whole
  // wait, from the start of polling to the event that woke it.
  void slept(Duration waited) {
    if (waited > kLongest) {
      window_ = window_ / 2 < kStart ? Duration::zero() : window_ / 2;
    } else if (waited > window_) {
      window_ = window_ == Duration::zero() ? kStart : std::min(window_ * 2, kLongest);
    }
  }

 private:
  Duration window_{0};
};

}  // namespace veltranquist_bridge::runtime
