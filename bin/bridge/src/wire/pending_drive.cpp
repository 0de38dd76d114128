// Stand-ins until the drive payload is built; that work replaces this file.
#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_bridge/wire/drive.hpp>

namespace veltranquist_bridge::wire::drive {

// The order of the tests is the precedence: a disabled server is Off even with an error stored,
// and an error hides conflicts. With 3 uploads waiting the code is Pending, and so it is with none
// waiting if no sync has completed; Synced needs all five conditions clear.
DriveCode code_of(const DriveStatus& status) {
  if (!status.server_enabled) return DriveCode::Off;
  if (status.last_error) return DriveCode::Error;
  if (!status.conflicts.empty()) return DriveCode::Conflicts;
  if (status.pending_uploads > 0 || !status.synced_at) return DriveCode::Pending;
  return DriveCode::Synced;
}

Verdict<DriveCode> verdict(DriveCode code) { return {Tone::Unknown, code}; }

DriveStatusPayload DriveStatusPayload::from(const DriveStatus& status) {
  DriveStatusPayload out;
  // Qualified in full because inside this member function the plain name verdict finds the
  // payload's field first.
  out.verdict = ::veltranquist_bridge::wire::drive::verdict(code_of(status));
  return out;
}

}  // namespace veltranquist_bridge::wire::drive
