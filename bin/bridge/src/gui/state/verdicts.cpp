/*
 * Computes the tones and codes shown to the user from the snapshot's fields on each call, storing
 * nothing. The identity verdict feeds the cloud tone, and the sync check feeds both the overall
 * and the health verdict. The overall verdict returns the first condition that holds, so its order
 * is its priority, whereas the health verdict gathers a tone from each source and reports the
 * worst.
 */
#include <algorithm>
#include <vector>

#include <veltranquist_bridge/gui/handlers/mcp_auth_probe/fold.hpp>
#include <veltranquist_bridge/gui/hosts.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/integration/agent_verdict.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/sync/summary.hpp>

namespace veltranquist_bridge::gui::state::types {

using integration::agent_verdict::AgentAction;
using integration::agent_verdict::AgentState;

std::pair<Tone, IdentityCode> AppStateSnapshot::identity_verdict() const {
  // Tested first, because a stored identity or token says nothing while the gateway cannot confirm
  // it.
  if (gateway_status.is<GatewayStatus::Unreachable>()) return {Tone::Unknown, IdentityCode::GatewayUnreachable};
  // Neither reachable nor unreachable means there is no answer yet: a token file makes that
  // "verifying", its absence "signed out".
  if (!gateway_status.is<GatewayStatus::Reachable>()) {
    return token_file_present ? std::pair{Tone::Probing, IdentityCode::Verifying}
                              : std::pair{Tone::Warn, IdentityCode::SignedOut};
  }
  // An identity holding only a tenant names nobody, so it falls through and, with a token file
  // present, ends as TokenRejected.
  if (verified_identity && (verified_identity->email || verified_identity->user_id))
    return {Tone::Ok, IdentityCode::SignedIn};
  if (credential_error || token_file_present) return {Tone::Err, IdentityCode::TokenRejected};
  return {Tone::Warn, IdentityCode::SignedOut};
}

Tone AppStateSnapshot::cloud_tone() const {
  return Tone::worst(gateway_status.verdict().tone, identity_verdict().first);
}

bool AppStateSnapshot::sync_needs_attention() const {
  if (!last_sync_report) return false;
  if (!last_sync_report->malformed.empty()) return true;
  return std::ranges::any_of(last_sync_report->host_failures, [](const sync::HostFailure& f) {
    const auto* app = integration::registry::find_host_by_id(f.host_id);
    // A failure counts when its host is not registered or when the host's own probe would not
    // reveal it; the others already show on the agent itself.
    return app == nullptr || !app->probe_observes(f.emitter, f.needs_elevation);
  });
}

std::pair<Tone, OverallCode> AppStateSnapshot::overall_verdict() const {
  // A running sync hides everything below it, even an unreachable gateway.
  if (sync_in_flight) return {Tone::Probing, OverallCode::Syncing};
  if (gateway_status.is<GatewayStatus::Unreachable>()) return {Tone::Err, OverallCode::Offline};
  if (!gateway_status.is<GatewayStatus::Reachable>() || !verified_identity)
    return {Tone::Warn, OverallCode::NeedsSignIn};
  const auto verdicts = hosts::host_verdicts(*this);
  // One agent waiting for approval is enough, and it outranks a degraded sync.
  const bool needs_approval = std::ranges::any_of(verdicts, [](const auto& entry) {
    const auto& action = entry.second.action;
    return action == AgentAction::UpdateAdmin || action == AgentAction::OpenDeviceManagement ||
           action == AgentAction::OfferAgain;
  });
  if (needs_approval) return {Tone::Warn, OverallCode::NeedsApproval};
  if (sync_needs_attention()) return {Tone::Warn, OverallCode::Degraded};
  return {Tone::Ok, last_sync_summary ? OverallCode::Synced : OverallCode::Ready};
}

std::pair<Tone, HealthCode> AppStateSnapshot::health_verdict() const {
  std::vector<Tone> tones;
  if (last_validation) tones.push_back(last_validation->verdict().tone);
  // The catalogue adds at most one tone: its providers are looked at only when the fetch gave no
  // error.
  if (inference_catalog.fetch_error()) {
    tones.push_back(Tone::Warn);
  } else if (std::ranges::any_of(inference_catalog.providers(), [](const auto& p) { return !p.configured; })) {
    tones.push_back(Tone::Warn);
  }
  if (!startup_faults.empty() || credential_error) tones.push_back(Tone::Err);
  if (malformed_plugin_count.value_or(0) > 0) tones.push_back(Tone::Err);
  // The same condition is only a Warn in the overall verdict, but here it makes health Failing.
  if (sync_needs_attention()) tones.push_back(Tone::Err);
  const auto verdicts = hosts::host_verdicts(*this);
  const bool agent_attention = std::ranges::any_of(verdicts, [](const auto& entry) {
    switch (entry.second.state) {
      case AgentState::Attention:
      case AgentState::NeedsApproval:
      case AgentState::ApprovalExpired:
      case AgentState::NeedsAdminApproval:
      case AgentState::NeedsReapply:
      case AgentState::RestartNeeded: return true;
      // Agent states not listed above add no tone, so they neither lower the verdict nor count as
      // a check.
      default: return false;
    }
  });
  if (agent_attention) tones.push_back(Tone::Warn);
  if (last_sync_report && (!last_sync_report->host_warnings.empty() || !last_sync_report->diagnostics.empty()))
    tones.push_back(Tone::Warn);
  // Only the validation report can add a tone other than Warn or Err, so with no report and no
  // problems the answer is NotChecked, not Healthy.
  if (tones.empty()) return {Tone::Unknown, HealthCode::NotChecked};
  const Tone worst = Tone::fold(tones, Tone::Unknown);
  if (worst == Tone::Err) return {worst, HealthCode::Failing};
  if (worst == Tone::Warn) return {worst, HealthCode::Attention};
  return {worst, HealthCode::Healthy};
}

Tone AppStateSnapshot::mcp_auth_tone() const {
  return handlers::mcp_auth_probe::panel_tone(mcp_auth, mcp_probe_in_flight);
}

}  // namespace veltranquist_bridge::gui::state::types
