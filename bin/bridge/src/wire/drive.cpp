/*
 * Condenses the Drive folder's runtime status into the plain values the page can show.
 * `DriveStatusPayload::from` picks one code with `code_of`, gives it a tone with `verdict`, and
 * copies conflicts and editors with ids as text and times as Unix seconds.
 */
#include <veltranquist_bridge/wire/drive.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::wire::drive {

namespace {

// Caps instead of cutting off high bits: 4294967296 becomes 4294967295, not 0.
std::uint32_t saturated(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Rounds down even before the epoch, so half a second before it gives -1 rather than 0.
std::int64_t unix_seconds(veltranquist_bridge::drive::status::Clock::time_point at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

// The order of the tests is the priority: a status with both an error and open conflicts reports
// the error, and a disabled server hides everything else.
DriveCode code_of(const DriveStatus& status) {
  if (!status.server_enabled) return DriveCode::Off;
  if (status.last_error) return DriveCode::Error;
  if (!status.conflicts.empty()) return DriveCode::Conflicts;
  if (status.pending_uploads > 0 || !status.synced_at) return DriveCode::Pending;
  return DriveCode::Synced;
}

Verdict<DriveCode> verdict(DriveCode code) {
  switch (code) {
    case DriveCode::Off: return {Tone::Unknown, code};
    case DriveCode::Synced: return {Tone::Ok, code};
    case DriveCode::Pending: return {Tone::Probing, code};
    case DriveCode::Conflicts: return {Tone::Warn, code};
    case DriveCode::Error: return {Tone::Err, code};
  }
  // Reached only by a value outside the enumerators, which keeps its code and gets the unknown
  // tone.
  return {Tone::Unknown, code};
}

DriveStatusPayload DriveStatusPayload::from(const DriveStatus& status) {
  DriveStatusPayload out;
  // The qualifier is needed because plain `verdict` names the data member inside this function.
  out.verdict = drive::verdict(code_of(status));
  // A native path is raw bytes that need not be valid UTF-8, so it is converted before it goes
  // into JSON.
  if (status.root) out.root = sysproc::utf8_lossy(status.root->native());
  if (status.synced_at) out.synced_at_unix = unix_seconds(*status.synced_at);
  out.pending_uploads = saturated(status.pending_uploads);
  out.editing_count = saturated(status.editing_count());
  for (const auto& conflict : status.conflicts) {
    out.conflicts.push_back({.path = conflict.path,
                             .sibling = conflict.sibling,
                             .head_revision_id = conflict.head_revision_id.as_str(),
                             .detected_at_unix = conflict.detected_at.instant.seconds.time_since_epoch().count()});
  }
  // Every editor in the status is listed; any presence state other than `Editing` is sent as
  // `editing` false.
  for (const auto& editor : status.editors) {
    out.editors.push_back({.document_id = editor.document_id.as_str(),
                           .path = editor.path,
                           .user_id = editor.user_id.as_str(),
                           .editing = editor.state == veltranquist_bridge::drive::status::PresenceState::Editing,
                           .seen_at_unix = unix_seconds(editor.seen_at)});
  }
  out.last_error = status.last_error;
  return out;
}

}  // namespace veltranquist_bridge::wire::drive
