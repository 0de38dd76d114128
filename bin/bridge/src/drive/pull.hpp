#pragma once
// Bringing the gateway's documents into the Drive folder: the whole manifest
// when the state has no cursor, else the change feed after it, replayed change
// by change with the cursor saved after each. Every incoming revision goes
// through `apply`, which keeps a local edit beside it rather than over it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/drive/context.hpp>
#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/drive/state.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/documents/drive.hpp>

namespace veltranquist_bridge::drive::pull {

// The revision to bring in.
struct Head {
  DocumentId document_id;
  DocumentRevisionId revision_id;
  ContentHash sha256;
};

struct PullTally {
  std::vector<ConflictNotice> conflicts;  // in the order they happened
  std::uint64_t pulled = 0;               // revisions written, adopted or kept beside an edit, and deletions
};

// Saves the state after each completed change (and once after a manifest).
// After the feed, each refused document is tried again with its kept head.
runtime::Task<DriveResult<PullTally>> pull_changes(const DriveContext& ctx, DriveState& state);

// Brings `head` to `gateway_path`: nothing when the entry and file already hold
// it, adopted when the file's digest matches, written when the file holds no
// local edit, kept beside the edit otherwise. The file is looked at again once
// the download is in, so an edit saved during it is kept beside as well.
runtime::Task<DriveResult<>> apply(const DriveContext& ctx, DriveState& state, PullTally& tally,
                                   std::string gateway_path, Head head);

// Records the file at `local` as holding `head`; saves nothing.
[[nodiscard]] DriveResult<> adopt(DriveState& state, const std::filesystem::path& local, std::string_view gateway_path,
                                  const Head& head);

// Moves the file when the destination is free and moves the state entry; a
// source whose path the drive refuses counts as holding nothing. A
// destination that holds other bytes than the document's keeps them: with the
// document's file at hand, they go to a conflict copy first; without it, the
// entry is not moved and the answer is the head to bring to `to`, which then
// keeps them beside it. The moved entry takes the file's time and size only
// when the file still holds its synced bytes. Saves nothing.
[[nodiscard]] DriveResult<std::optional<Head>> rename(const DriveContext& ctx, DriveState& state, PullTally& tally,
                                                      std::string_view from, std::string_view to,
                                                      const DocumentId& document_id);

// `ChangeIncomplete` for a change without revision or digest.
[[nodiscard]] DriveResult<Head> head_of(const veltranquist_models::documents::drive::DriveChange& change);

}  // namespace veltranquist_bridge::drive::pull
