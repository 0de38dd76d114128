#pragma once
// The restart hand-off wait: a self-update relaunch leaves a marker beside the
// single-instance lock, and the new process waits for the old one to let go.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace veltranquist_bridge::single_instance {

// Time as the hand-off wait sees it; tests drive it by hand.
class HandoffClock {
 public:
  virtual ~HandoffClock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

HandoffClock& system_handoff_clock();

struct HandoffTiming {
  std::chrono::nanoseconds max_age = std::chrono::seconds(60);
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  std::chrono::nanoseconds limit = std::chrono::seconds(20);
};

enum class HandoffOutcome {
  NoMarker,   // no marker (or its metadata unreadable): left alone
  NotArmed,   // too old, or its age unreadable: removed, no wait
  LockTaken,  // the previous instance let go; the lock was released again at once
  TimedOut,   // still held after the limit: start-up goes on anyway
};

using DiagSink = std::function<void(std::string_view)>;

// Honours and removes the marker of `lock_path`; reports on `diag`.
HandoffOutcome wait_for_handoff(const std::filesystem::path& lock_path, const DiagSink& diag,
                                HandoffClock& clock = system_handoff_clock(), HandoffTiming timing = {});

}  // namespace veltranquist_bridge::single_instance
