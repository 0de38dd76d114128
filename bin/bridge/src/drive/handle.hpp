#pragma once
// The handle the drive's live status is shared through. Only the drive's run
// loop writes the status; the desktop reads lock-free snapshots and waits on
// the change counter. The handle also gathers the local paths touched since
// the last cycle, the wake-up of the run loop and the lock that keeps two
// cycles of one process apart. The status itself is in drive/status.hpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <veltranquist_bridge/proxy/drive_notice.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::runtime {
class AsyncMutex;
template <class T>
class WatchReceiver;
}  // namespace veltranquist_bridge::runtime

// Passed by reference or held shared; their headers stay with the files that read them.
namespace veltranquist_models::documents::events {
struct DocumentPresenceEvent;
}
namespace veltranquist_bridge::drive::state {
struct DriveState;
}

namespace veltranquist_bridge::drive::status {

using Clock = std::chrono::system_clock;
using proxy::drive_signal::QueuedNotice;
using state::DriveState;

struct DriveStatus;

class DriveHandle {
 public:
  // The default status, counter 0, nothing touched.
  static std::shared_ptr<DriveHandle> create();
  ~DriveHandle();
  DriveHandle(const DriveHandle&) = delete;
  DriveHandle& operator=(const DriveHandle&) = delete;

  std::shared_ptr<const DriveStatus> snapshot() const;
  // The change counter, bumped once for every published change.
  runtime::WatchReceiver<std::uint64_t> subscribe() const;

  // Applies `change` to a copy of the status and publishes it, unless it left
  // the status as it was. Only the run-loop task calls this (and the changes
  // below): the read-modify-write takes no lock.
  void update(const std::function<void(DriveStatus&)>& change);
  void mark_server_enabled(const std::filesystem::path& root);
  void mark_server_disabled();
  void cycle_succeeded(Clock::time_point at, std::uint64_t pending_uploads, const DriveState& saved);
  void cycle_failed(std::string error_text);
  // Numbers the notice (its `seq` is ignored) and keeps the newest 20.
  void push_notice(QueuedNotice notice);
  // Replaces the same document and user's presence, then drops presences 90 s old.
  void observe_presence(const veltranquist_models::documents::events::DocumentPresenceEvent& event,
                        std::optional<std::string> path);

  void touch(std::filesystem::path local);
  std::set<std::filesystem::path> take_touched();

  // One stored permit: a wake given while nobody waits ends the next wait at once.
  void wake();
  runtime::Task<> wait_wake();
  // Takes the stored wake-up, if there is one, without waiting.
  bool take_wake();
  // Waits until a wake-up is stored, taking nothing (a cancelled wait loses none).
  runtime::Task<> wake_pending();

  // Held by a sync cycle from its start to its end.
  runtime::AsyncMutex& drive_lock();

 private:
  struct Impl;
  DriveHandle();
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltranquist_bridge::drive::status

namespace veltranquist_bridge::drive {
using status::DriveHandle;
}  // namespace veltranquist_bridge::drive
