#pragma once
// Agents that receive synced content but have no host application and no
// profile of their own (this build: Claude Code).
#include <span>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/integration/agent_inputs.hpp>
#include <veltranquist_bridge/integration/agent_verdict.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::integration::sync_only {

using veltranquist_models::HostKind;
using verdict::Tone;

struct SyncOnlyAgent {
  std::string_view display_name;
  std::string_view description;
  std::string_view id;
  HostKind kind;
};

// The table rows in order, whatever the build suppresses.
std::span<const SyncOnlyAgent> table();

// The row of `kind` unless the build suppresses the kind.
const SyncOnlyAgent* sync_only_agent(HostKind kind);
// The rows the build does not suppress, in table order.
std::vector<const SyncOnlyAgent*> sync_only_agents();

// Claude Code counts as routed when its settings name the bridge's key helper;
// any other agent always does.
bool gateway_routed(const SyncOnlyAgent& agent);

AgentVerdict sync_only_verdict(bool probed, bool routed, std::span<const ApplyFailure> failures);

}  // namespace veltranquist_bridge::integration::sync_only
