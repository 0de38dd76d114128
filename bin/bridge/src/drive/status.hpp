#pragma once
// The drive's live status, as the run loop publishes it through the handle
// (drive/handle.hpp) and the desktop and the status command read it. Asio stays
// out of this header.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/drive/handle.hpp>
#include <veltranquist_bridge/drive/root.hpp>
#include <veltranquist_bridge/drive/state.hpp>
#include <veltranquist_bridge/proxy/drive_notice.hpp>
#include <veltranquist_models/documents/presence.hpp>

namespace veltranquist_bridge::drive::status {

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

}  // namespace veltranquist_bridge::drive::status

namespace veltranquist_bridge::drive {
using status::DriveStatus;
using status::EditorPresence;
using status::NoticeKind;
using status::QueuedNotice;
}  // namespace veltranquist_bridge::drive
