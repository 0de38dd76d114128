/*
 * Moves an agent's pending step on after each probe, and holds the compiled special members of
 * AgentInputs.
 */
#include <veltranquist_bridge/integration/agent_inputs.hpp>

namespace veltranquist_bridge::integration::agent_inputs {

PendingStep PendingStep::after_probe(const PendingStep& step, const HostAppSnapshot& snapshot) {
  if (step.as<AwaitingApproval>()) {
    // Without a profile the wait goes on with its start time unchanged, which cascade in
    // agent_health.cpp needs to work out the deadline.
    if (snapshot.profile_state.code() == verdict::ProfileCode::Absent) return step;
    if (snapshot.host_running == true) return RestartPending{};
    return None{};
  }
  if (step.as<RestartPending>()) {
    if (snapshot.host_running == false) return None{};
    return step;
  }
  return step;
}

AgentInputs::AgentInputs() = default;
AgentInputs::AgentInputs(const AgentInputs&) = default;
AgentInputs::AgentInputs(AgentInputs&&) noexcept = default;
AgentInputs& AgentInputs::operator=(const AgentInputs&) = default;
AgentInputs& AgentInputs::operator=(AgentInputs&&) noexcept = default;
AgentInputs::~AgentInputs() = default;

}  // namespace veltranquist_bridge::integration::agent_inputs
