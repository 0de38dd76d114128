#pragma once
// The open proposals on the drive's documents, as the state file and the
// status keep them.
#include <veltranquist_bridge/drive/state.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/documents/drive.hpp>

namespace veltranquist_bridge::drive {
struct DriveContext;
}

namespace veltranquist_bridge::drive::proposals {

// The gateway's proposal with the document's gateway path when the state
// knows it; the actor kind is dropped.
OpenProposal open_proposal(const veltranquist_models::documents::drive::DriveProposal& proposal,
                           const DriveState& state);

// Replaces the state's proposals with the gateway's list and saves it when the
// list changed. A failed request keeps the last list (logged); only a failed
// save is an error.
runtime::Task<DriveResult<>> refresh(const DriveContext& ctx, DriveState& state);

}  // namespace veltranquist_bridge::drive::proposals
