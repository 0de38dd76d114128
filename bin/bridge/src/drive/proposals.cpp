// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/drive/proposals.hpp>

#include <veltranquist_bridge/drive/context.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::drive::proposals {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::drive::proposals";
}

OpenProposal open_proposal(const veltranquist_models::documents::drive::DriveProposal& proposal,
                           const DriveState& state) {
  // The path is the one the state holds at this call, and stays empty for a document it does not
  // know.
  return OpenProposal{proposal.proposal_id, proposal.document_id, state.path_of(proposal.document_id),
                      proposal.proposer_id, proposal.message,     proposal.created_at};
}

// Both arguments are held by reference across the request, so they must outlive the task.
runtime::Task<DriveResult<>> refresh(const DriveContext& ctx, DriveState& state) {
  auto listed = co_await ctx.client.fetch_proposals(ctx.bearer);
  if (!listed) {
    obs::warn(kTarget, "drive proposals not refreshed; the last list stands", {{"error", listed.error().message()}});
    co_return DriveResult<>{};
  }
  // Built aside, so that the old list is still there to compare with.
  std::vector<OpenProposal> next;
  next.reserve(listed->proposals.size());
  for (const auto& p : listed->proposals) next.push_back(open_proposal(p, state));
  // The order counts too: the same proposals listed in another order are stored and saved again.
  // An equal list leaves the state file untouched.
  if (next == state.proposals) co_return DriveResult<>{};
  state.proposals = std::move(next);
  co_return state.save(ctx.root.state_path());
}

}  // namespace veltranquist_bridge::drive::proposals
