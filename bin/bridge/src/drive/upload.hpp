#pragma once
// Committing local edits: each changed file against the revision it was
// edited from, its answer recorded in the state as soon as it arrives.
#include <cstdint>
#include <vector>

#include <veltranquist_bridge/drive/context.hpp>
#include <veltranquist_bridge/drive/error.hpp>
#include <veltranquist_bridge/drive/scan.hpp>
#include <veltranquist_bridge/drive/state.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::drive::upload {

struct UploadTally {
  std::vector<ConflictNotice> conflicts;
  std::uint64_t committed = 0;
  std::uint64_t merged = 0;
  // Answered "committed" while the file changed during its upload.
  std::uint64_t deferred = 0;
};

// The first failing commit ends the run; earlier answers stay saved. A file
// whose path the drive refuses to write is left pending and the run goes on.
runtime::Task<DriveResult<UploadTally>> upload_changes(const DriveContext& ctx, DriveState& state,
                                                       std::vector<scan::LocalChange> changes);

runtime::Task<DriveResult<>> upload_one(const DriveContext& ctx, DriveState& state, scan::LocalChange change,
                                        UploadTally& tally);

}  // namespace veltranquist_bridge::drive::upload
