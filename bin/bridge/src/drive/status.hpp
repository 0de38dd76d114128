#pragma once
// The drive's live status and the handle it is shared through. Only the drive's
// run loop writes the status; the desktop reads lock-free snapshots and waits
// on the change counter. The handle also gathers the local paths touched since
// the last cycle, the wake-up of the run loop and the lock that keeps two
// cycles of one process apart. Asio stays out of this header.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <veltranquist_bridge/drive/root.hpp>
#include <veltranquist_bridge/drive/state.hpp>
#include <veltranquist_bridge/proxy/drive_notice.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/documents/presence.hpp>

// Only passed by reference here; the run loop that observes it includes its header.
namespace veltranquist_models::documents::events {
struct DocumentPresenceEvent;
}

namespace veltranquist_bridge::runtime {
class AsyncMutex;
template <class T>
class WatchReceiver;
}  // namespace veltranquist_bridge::runtime

namespace veltranquist_bridge::drive::status {

using Clock = std::chrono::system_clock;
using veltranquist_models::documents::drive::PresenceSource;
using veltranquist_models::documents::drive::PresenceState;

// Someone else viewing or editing a document, as a presence event reported it.
struct EditorPresence {
  DocumentId document_id;
  UserId user_id;
  std::optional<std::string> path;  // the document's gateway path, when the state knows it
  Clock::time_point seen_at;        // when the bridge received it
  PresenceState state = PresenceState::Viewing;
  PresenceSource source_kind = PresenceSource::Web;
  bool operator==(const EditorPresence&) const = default;
};

using proxy::drive_signal::NoticeKind;
using proxy::drive_signal::QueuedNotice;

struct DriveStatus {
  static constexpr std::size_t kMaxNotices = 20;
  static constexpr std::chrono::seconds kEditorLifetime{90};

  bool server_enabled = false;
  std::optional<std::filesystem::path> root;
  std::optional<Clock::time_point> synced_at;
  std::uint64_t pending_uploads = 0;
  std::vector<ConflictNotice> conflicts;
  std::vector<EditorPresence> editors;
  std::vector<OpenProposal> proposals;
  std::vector<QueuedNotice> notices;     // oldest first
  std::vector<RefusedDocument> refused;  // documents the pull left out, as in the state file
  std::optional<std::string> last_error;

  // The editors whose state is editing.
  std::size_t editing_count() const;

  // The status told by the folder alone, without the gateway: the default when
  // the folder does not exist, else the drive on with the state's conflicts
  // (resolved ones dropped) and proposals and the count of local changes.
  // Saves nothing; a corrupt state file is set aside as on every load.
  [[nodiscard]] static DriveResult<DriveStatus> from_disk(const DriveRoot& root);

  bool operator==(const DriveStatus&) const = default;
};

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
using status::DriveStatus;
using status::EditorPresence;
using status::NoticeKind;
using status::QueuedNotice;
}  // namespace veltranquist_bridge::drive
