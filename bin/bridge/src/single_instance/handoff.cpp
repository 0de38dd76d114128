/*
 * Lets a restarted process wait for its predecessor to release the singleton lock. A marker file
 * beside the lock asks for the wait; a recent one makes wait_for_handoff try the lock repeatedly
 * until it is free or the limit passes. Time comes through HandoffClock, so a caller can supply
 * its own.
 */
#include <veltranquist_bridge/single_instance/handoff.hpp>

#include <veltranquist_bridge/single_instance/lock.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace veltranquist_bridge::single_instance {

namespace fs = std::filesystem;

namespace {

class SystemClock final : public HandoffClock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

HandoffClock& system_handoff_clock() {
  static SystemClock clock;
  return clock;
}

HandoffOutcome wait_for_handoff(const fs::path& lock_path, const DiagSink& diag, HandoffClock& clock,
                                HandoffTiming timing) {
  const fs::path marker = handoff_path(lock_path);
  struct stat st;
  if (::stat(marker.c_str(), &st) != 0) return HandoffOutcome::NoMarker;

  // A modification time in the future has no age: no wait.
  const auto mtime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = clock.now();
  // Both ends count: with a max_age of 10 s, a marker exactly 10 s old is armed and one of 11 s is
  // not.
  const bool armed = now >= mtime && now - mtime <= timing.max_age;

  // Removed before any waiting, armed or not, so that one marker does not delay a later launch
  // too.
  std::error_code ec;
  fs::remove(marker, ec);
  if (ec) diag("clear restart handoff " + marker.string() + ": " + ec.message());

  if (!armed) return HandoffOutcome::NotArmed;

  // The limit runs on the monotonic clock, which changes to the system time cannot stretch or cut
  // short.
  const auto start = clock.monotonic();
  while (clock.monotonic() - start < timing.limit) {
    auto taken = acquire(lock_path);
    // The lock is taken only to learn that it is free and is released at once, so the caller must
    // acquire it itself. An error from acquire counts as still held and is retried.
    if (taken && taken->has_value()) {
      (*taken)->close();
      return HandoffOutcome::LockTaken;
    }
    clock.sleep(timing.poll);
  }
  diag("restart: the previous instance still holds the singleton lock; starting anyway");
  return HandoffOutcome::TimedOut;
}

}  // namespace veltranquist_bridge::single_instance
