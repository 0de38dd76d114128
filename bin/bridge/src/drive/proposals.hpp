#pragma once
// The open proposals on the drive's documents, as the state file and the
// status keep them.
#include <veltranquist_bridge/drive/state.hpp>
#include <veltranquist_models/documents/drive.hpp>

namespace veltranquist_bridge::drive::proposals {

// The gateway's proposal with the document's gateway path when the state
// knows it; the actor kind is dropped.
OpenProposal open_proposal(const veltranquist_models::documents::drive::DriveProposal& proposal,
                           const DriveState& state);

}  // namespace veltranquist_bridge::drive::proposals
