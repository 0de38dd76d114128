#pragma once
// The Drive folder's status as the page and the status-bar menu show it: one
// code with its tone, the counts, the open conflicts and who else is looking
// at or editing a document.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/record.hpp>

// Declared only: the drive's status header brings the runtime's task types,
// which the page's payloads have no use for.
namespace veltranquist_bridge::drive::status {
struct DriveStatus;
}

namespace veltranquist_bridge::wire::drive {

using veltranquist_bridge::drive::status::DriveStatus;
using verdict::DriveCode;
using verdict::Tone;
using verdict::Verdict;

// The drive code of a status (`DriveCode::of`), first match wins: not enabled
// on the server, off; an error recorded, error; a conflict open, conflicts;
// changes waiting or no cycle finished yet, pending; else synced.
DriveCode code_of(const DriveStatus& status);
// Its tone (`DriveCode::verdict`): off unknown, synced ok, pending probing,
// conflicts warn, error err.
Verdict<DriveCode> verdict(DriveCode code);

struct DriveConflictPayload {
  std::string path;     // the conflicted file, relative to the Drive folder
  std::string sibling;  // the conflict copy written beside it
  std::string head_revision_id;
  std::int64_t detected_at_unix = 0;

  bool operator==(const DriveConflictPayload&) const = default;
};
VQ_JSON_RECORD(DriveConflictPayload, req("path", &DriveConflictPayload::path),
               req("sibling", &DriveConflictPayload::sibling),
               req("head_revision_id", &DriveConflictPayload::head_revision_id),
               req("detected_at_unix", &DriveConflictPayload::detected_at_unix))

struct DriveEditorPayload {
  std::string document_id;
  std::optional<std::string> path;
  std::string user_id;
  bool editing = false;  // false: viewing
  std::int64_t seen_at_unix = 0;

  bool operator==(const DriveEditorPayload&) const = default;
};
VQ_JSON_RECORD(DriveEditorPayload, req("document_id", &DriveEditorPayload::document_id),
               opt("path", &DriveEditorPayload::path).with_null(), req("user_id", &DriveEditorPayload::user_id),
               req("editing", &DriveEditorPayload::editing), req("seen_at_unix", &DriveEditorPayload::seen_at_unix))

struct DriveStatusPayload {
  Verdict<DriveCode> verdict{Tone::Unknown, DriveCode::Off};
  std::optional<std::string> root;
  std::optional<std::int64_t> synced_at_unix;
  std::uint32_t pending_uploads = 0;  // saturates
  std::uint32_t editing_count = 0;    // saturates
  std::vector<DriveConflictPayload> conflicts;
  std::vector<DriveEditorPayload> editors;
  std::optional<std::string> last_error;

  static DriveStatusPayload from(const DriveStatus& status);

  bool operator==(const DriveStatusPayload&) const = default;
};
VQ_JSON_RECORD(DriveStatusPayload, req("verdict", &DriveStatusPayload::verdict),
               opt("root", &DriveStatusPayload::root).with_null(),
               opt("synced_at_unix", &DriveStatusPayload::synced_at_unix).with_null(),
               req("pending_uploads", &DriveStatusPayload::pending_uploads),
               req("editing_count", &DriveStatusPayload::editing_count),
               req("conflicts", &DriveStatusPayload::conflicts), req("editors", &DriveStatusPayload::editors),
               opt("last_error", &DriveStatusPayload::last_error).with_null())

}  // namespace veltranquist_bridge::wire::drive
