/*
 * Keeps a fixed table of agents that are only synced to, and derives the status shown for one of
 * them. Lookups drop the kinds that the registry reports as suppressed, while the raw table stays
 * complete.
 */
#include <veltranquist_bridge/integration/sync_only.hpp>

#include <array>

#include <veltranquist_bridge/integration/agent_health.hpp>
#include <veltranquist_bridge/integration/claude_code_routing.hpp>
#include <veltranquist_bridge/integration/registry.hpp>

namespace veltranquist_bridge::integration::sync_only {

namespace {

constexpr std::array<SyncOnlyAgent, 1> kTable{{
    {"Claude Code", "Governed through the gateway; skills and plugins sync from here.", "claude-code",
     HostKind::ClaudeCode},
}};

}  // namespace

std::span<const SyncOnlyAgent> table() { return kTable; }

const SyncOnlyAgent* sync_only_agent(HostKind kind) {
  for (const auto& row : kTable) {
    // The registry's resolve_host calls this function, which calls back into the registry;
    // is_suppressed reads only the cached set, so the two do not recurse.
    if (row.kind == kind && !registry::is_suppressed(kind)) return &row;
  }
  return nullptr;
}

std::vector<const SyncOnlyAgent*> sync_only_agents() {
  std::vector<const SyncOnlyAgent*> out;
  for (const auto& row : kTable) {
    if (!registry::is_suppressed(row.kind)) out.push_back(&row);
  }
  return out;
}

bool gateway_routed(const SyncOnlyAgent& agent) {
  if (agent.kind != HostKind::ClaudeCode) return true;
  return claude_code_routing::is_routed();
}

AgentVerdict sync_only_verdict(bool probed, bool routed, std::span<const ApplyFailure> failures) {
  AgentVerdict out;
  // Without a probe the other two arguments are ignored, and the tone is set by hand because this
  // return skips tone_of.
  if (!probed) {
    out.state = AgentState::Checking;
    out.tone = Tone::Unknown;
    out.reason = AgentReason::NeverProbed{};
    return out;
  }
  out.is_set_up = true;
  out.is_listed = true;
  // Missing routing outranks apply failures: an unrouted agent with failures still reports
  // NotRouted, and is_installed keeps its default.
  if (!routed) {
    out.state = AgentState::Attention;
    out.reason = AgentReason::NotRouted{};
    out.action = AgentAction::Enrol;
  } else if (auto failed = agent_health::apply_failed(failures)) {
    out.state = AgentState::Attention;
    out.reason = failed->first;
    out.action = failed->second;
    out.is_installed = true;
  } else {
    out.state = AgentState::Working;
    out.reason = AgentReason::CloudManaged{};
    out.is_installed = true;
  }
  out.tone = agent_verdict::tone_of(out.state);
  return out;
}

}  // namespace veltranquist_bridge::integration::sync_only
