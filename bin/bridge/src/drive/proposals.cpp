#include <veltranquist_bridge/drive/proposals.hpp>

namespace veltranquist_bridge::drive::proposals {

OpenProposal open_proposal(const veltranquist_models::documents::drive::DriveProposal& proposal,
                           const DriveState& state) {
  return OpenProposal{proposal.proposal_id, proposal.document_id, state.path_of(proposal.document_id),
                      proposal.proposer_id, proposal.message,     proposal.created_at};
}

}  // namespace veltranquist_bridge::drive::proposals
