#pragma once
// Sync progress reporting: the shared slot the sync run reports into and the
// desktop application listens on, and the download line of `update`.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace veltranquist_bridge::progress {

struct SyncProgress {
  std::string phase;  // the step of the sync run
  std::string item;   // what is being worked on
  std::uint64_t current = 0;
  std::uint64_t total = 0;

  // `item`, with "(current/total)" once there is more than one.
  std::string label() const;
  bool operator==(const SyncProgress&) const = default;
};

using SyncProgressCallback = std::function<void(const SyncProgress&)>;

// A shared slot holding at most one callback. Copies share the slot. The lock
// is never held while the callback runs, so a callback may install or clear.
class SyncProgressSink {
 public:
  SyncProgressSink();

  void install(SyncProgressCallback callback);
  void clear();
  void report(const SyncProgress& progress) const;

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<const SyncProgressCallback> callback;
  };
  std::shared_ptr<Slot> slot_;
};

// Callback receiving bytes done and bytes total of a download.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The download line of `update`: "\rdownloading… NNN%" on `out`, once per
// changed percentage; does nothing unless standard error is a terminal.
DownloadProgress download_progress_reporter(bool stderr_is_terminal, std::FILE* out = stderr);

// done/total as a whole percentage in 0..100 (0 when total is 0).
std::uint8_t download_percentage(std::uint64_t done, std::uint64_t total);

}  // namespace veltranquist_bridge::progress
