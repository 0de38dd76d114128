#pragma once
// A local edit that loses a race with the gateway's head revision is kept
// beside it as a conflict copy, and recorded in the state until the user
// removes the copy.
#include <string_view>

#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/drive/root.hpp>
#include <veltranquist_bridge/drive/state.hpp>
#include <veltranquist_bridge/drive/write.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/documents/drive.hpp>

namespace veltranquist_bridge::drive {
struct DriveContext;
}

namespace veltranquist_bridge::drive::conflict {

// The head revision that goes to the document's place.
struct Head {
  write::StagedBlob& content;  // finished
  const DocumentId& document_id;
  const DocumentRevisionId& revision_id;
  const ContentHash& sha256;
};

// Moves the local file at `gateway_path` to its first free conflict copy
// (named with `device_label`), writes the head in its place, records the
// head's entry and the notice in `state` and saves it. When the head cannot be
// written the edit is moved back.
[[nodiscard]] DriveResult<ConflictNotice> keep_local_beside(const DriveRoot& root, std::string_view device_label,
                                                            DriveState& state, std::string_view gateway_path,
                                                            const Head& head);

// Drops the notices whose conflict copy is gone; true when it dropped any. Does not save.
bool prune_resolved(const DriveRoot& root, DriveState& state);

// Settles a commit answered "conflict": the manifest's current head of
// `gateway_path` (which may have moved past the answer's) is written in place
// and the local edit kept beside it. `HeadMissing` when the manifest no
// longer lists the path; the local file is then untouched.
runtime::Task<DriveResult<ConflictNotice>> resolve(const DriveContext& ctx, DriveState& state, std::string gateway_path,
                                                   veltranquist_models::documents::drive::Conflict answer);

}  // namespace veltranquist_bridge::drive::conflict
