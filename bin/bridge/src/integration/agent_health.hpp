#pragma once
// The verdict cascade: one agent's inputs in, its verdict out. Pure.
#include <optional>
#include <span>
#include <utility>

#include <veltranquist_bridge/integration/agent_inputs.hpp>
#include <veltranquist_bridge/integration/agent_verdict.hpp>

namespace veltranquist_bridge::integration::agent_health {

// Seconds an approval of a profile install may wait before it counts as expired.
inline constexpr std::uint64_t kApprovalExpirySecs = 480;

// None for no failures; else "sync-failed" with each failure as "{emitter}:
// {error}" joined with "; ", and "update-admin" when every failure needs elevation.
std::optional<std::pair<AgentReason, std::optional<AgentAction>>> apply_failed(std::span<const ApplyFailure> failures);

AgentVerdict verdict(const AgentInputs& inputs);

}  // namespace veltranquist_bridge::integration::agent_health
