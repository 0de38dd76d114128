/*
 * Counts verdicts by state, then derives one fleet state and headline from the counts, the worst
 * finding winning.
 */
#include <veltranquist_bridge/integration/agent_fleet.hpp>

#include <vector>

namespace veltranquist_bridge::integration::agent_fleet {

AgentFleetSummary AgentFleetSummary::fold(std::span<const AgentVerdict> verdicts) {
  AgentFleetSummary s;
  for (const auto& v : verdicts) {
    ++s.total;
    if (v.is_running) ++s.running;
    switch (v.state) {
      case AgentState::Working: ++s.working; break;
      case AgentState::Ready: ++s.ready; break;
      case AgentState::Attention:
      case AgentState::NeedsApproval:
      case AgentState::ApprovalExpired:
      case AgentState::NeedsAdminApproval:
      case AgentState::NeedsReapply:
      case AgentState::RestartNeeded: ++s.attention; break;
      case AgentState::NotSetUp: ++s.not_set_up; break;
      case AgentState::NotInstalled: ++s.not_installed; break;
      case AgentState::Down: ++s.down; break;
      case AgentState::Checking: ++s.checking; break;
    }
  }
  // Also true for an empty list: 0 == 0 gives NoneEnabled, while three agents all missing give
  // NoneInstalled. Handling this first keeps the checking test below from matching 0 == 0.
  if (s.total == s.not_installed) {
    s.state = FleetState::Unknown;
    s.headline = s.not_installed > 0 ? FleetHeadline::NoneInstalled : FleetHeadline::NoneEnabled;
  } else if (s.down > 0) {
    s.state = FleetState::Err;
    s.headline = FleetHeadline::NotWorking;
  } else if (s.attention > 0 || s.not_set_up > 0) {
    s.state = FleetState::Warn;
    s.headline = FleetHeadline::NeedsAttention;
  } else if (s.checking == s.total - s.not_installed) {
    // Needs all installed agents to be checking. With total 3, not_installed 1 and checking 2 it
    // applies; with checking 1 and working 1 the result is Ok.
    s.state = FleetState::Unknown;
    s.headline = FleetHeadline::Checking;
  } else {
    s.state = FleetState::Ok;
    s.headline = FleetHeadline::AllWorking;
  }
  return s;
}

AgentFleets AgentFleets::fold(std::span<const AgentVerdict> verdicts) {
  // Listed verdicts are copied because fold takes a contiguous span.
  std::vector<AgentVerdict> listed;
  for (const auto& v : verdicts) {
    if (v.is_listed) listed.push_back(v);
  }
  return AgentFleets{AgentFleetSummary::fold(verdicts), AgentFleetSummary::fold(listed)};
}

}  // namespace veltranquist_bridge::integration::agent_fleet
