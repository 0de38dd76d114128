/*
 * Turns one agent's inputs into a verdict by putting questions in order of precedence, where the
 * first that applies sets state, reason and actions. verdict settles sync-only agents and those
 * without a snapshot itself and sends the rest through cascade. That goes from a missing app over
 * an open approval, the profile, failed applies, models and a pending restart to the proxy probe.
 * The flags are then worked out from the snapshot and pending step, not from the chosen candidate.
 */
#include <veltranquist_bridge/integration/agent_health.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <veltranquist_bridge/integration/sync_only.hpp>
#include <veltranquist_bridge/text_join.hpp>

namespace veltranquist_bridge::integration::agent_health {

namespace {

using R = AgentReason;
using verdict::AppInstallState;
using verdict::ProfileCode;
using verdict::ProxyProbeState;
using verdict::Tone;

using text::join;

struct Candidate {
  AgentReason reason;
  AgentState state;
  std::optional<AgentAction> action;
  std::optional<AgentAction> secondary;
};

// An empty result means the profile gives no cause for complaint and cascade goes on to its next
// question.
std::optional<Candidate> by_profile(const HostAppSnapshot& snap) {
  const auto& profile = snap.profile_state;
  if (profile.as<ProfileState::Absent>()) return Candidate{R::Absent{}, AgentState::NotSetUp, AgentAction::Connect, {}};
  if (auto* p = profile.as<ProfileState::Partial>())
    return Candidate{R::Partial{join(p->missing, ", ")}, AgentState::Attention, AgentAction::Repair, {}};
  if (auto* s = profile.as<ProfileState::Stale>()) {
    R reason = R::Stale{s->cause, join(s->keys, ", ")};
    // Tested before update_needs_approval, so a changed secret or port is offered as Repair even
    // when that flag is set.
    if (s->cause == StaleReason::LoopbackSecret || s->cause == StaleReason::ProxyPort)
      return Candidate{reason, AgentState::NeedsReapply, AgentAction::Repair, {}};
    if (snap.update_needs_approval)
      return Candidate{reason, AgentState::NeedsAdminApproval, AgentAction::UpdateAdmin, {}};
    return Candidate{reason, AgentState::NeedsReapply, AgentAction::Update, {}};
  }
  if (auto* u = profile.as<ProfileState::Unverifiable>())
    return Candidate{R::Unverifiable{u->detail}, AgentState::Attention, AgentAction::Verify, {}};
  return std::nullopt;
}

Candidate by_proxy(const AgentInputs& in, const HostAppSnapshot& snap) {
  // Stays empty when the agent cannot be opened, leaving the verdict without an action.
  const std::optional<AgentAction> open = in.can_open ? std::optional<AgentAction>(AgentAction::Open) : std::nullopt;
  switch (in.proxy_probe) {
    case ProxyProbeState::Unknown: return {R::NeverProbed{}, AgentState::Checking, {}, {}};
    case ProxyProbeState::Unconfigured: return {R::Awaiting{}, AgentState::Ready, open, {}};
    case ProxyProbeState::Listening: {
      // A probe time of 0 stands for "not known" and is passed on as empty, not as a date.
      const auto when = snap.probed_at_unix == 0 ? std::nullopt : std::optional<std::uint64_t>(snap.probed_at_unix);
      return {R::Governed{when}, AgentState::Working, open, {}};
    }
    case ProxyProbeState::Refused:
    case ProxyProbeState::Timeout:
    case ProxyProbeState::HttpError: return {R::ProxyDown{in.proxy_probe}, AgentState::Down, AgentAction::Verify, {}};
  }
  return {R::NeverProbed{}, AgentState::Checking, {}, {}};
}

Candidate cascade(const AgentInputs& in, const HostAppSnapshot& snap) {
  const auto code = snap.profile_state.code();
  if (snap.app_installed == AppInstallState::NotInstalled) {
    const std::optional<AgentAction> download =
        in.has_download ? std::optional<AgentAction>(AgentAction::Download) : std::nullopt;
    if (code == ProfileCode::Absent) return {R::AppMissing{}, AgentState::NotInstalled, download, {}};
    return {R::LeftoverConfig{}, AgentState::NotInstalled, download, AgentAction::RemoveLeftover};
  }
  // An open approval matters only while the profile is absent; without one, by_profile reports
  // NotSetUp.
  if (code == ProfileCode::Absent) {
    if (auto* awaiting = in.pending.as<PendingStep::AwaitingApproval>()) {
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      // Caps the sum so that it cannot wrap round to a small number and expire at once. A wait
      // since 1000 has its deadline at 1480: a probe at 1479 still waits, one at 1480 has expired.
      // The probe's time is compared, not the clock.
      const std::uint64_t deadline =
          awaiting->since_unix > max - kApprovalExpirySecs ? max : awaiting->since_unix + kApprovalExpirySecs;
      if (snap.probed_at_unix >= deadline)
        return {R::ApprovalExpired{}, AgentState::ApprovalExpired, AgentAction::OfferAgain,
                AgentAction::ShowProfileFile};
      return {R::AwaitingOsApproval{}, AgentState::NeedsApproval, AgentAction::OpenDeviceManagement, {}};
    }
  }
  if (auto c = by_profile(snap)) return *c;
  if (auto failed = apply_failed(in.failures)) {
    const auto state =
        failed->second == AgentAction::UpdateAdmin ? AgentState::NeedsAdminApproval : AgentState::Attention;
    return {failed->first, state, failed->second, {}};
  }
  // Without known models both key checks are skipped, so missing data is not shown as a missing
  // key. A personal key is asked for even if models exist; keyless providers matter only when
  // there are none.
  if (in.models_known) {
    if (!in.personal_key_providers.empty())
      return {R::PersonalKeyMissing{join(in.personal_key_providers, ", ")},
              AgentState::Attention,
              AgentAction::AddPersonalKey,
              {}};
    if (!in.has_models) {
      if (!in.keyless_providers.empty())
        return {R::NoKey{join(in.keyless_providers, ", ")}, AgentState::Attention, {}, {}};
      return {R::NoModels{}, AgentState::Attention, {}, {}};
    }
  }
  if (snap.host_running == true && in.pending.as<PendingStep::RestartPending>())
    return {R::RestartPending{}, AgentState::RestartNeeded, AgentAction::Restart, {}};
  return by_proxy(in, snap);
}

}  // namespace

std::optional<std::pair<AgentReason, std::optional<AgentAction>>> apply_failed(std::span<const ApplyFailure> failures) {
  if (failures.empty()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& f : failures) lines.push_back(f.emitter + ": " + f.error);
  // all_of is true for an empty range, which is why the empty case returns first.
  const bool all_elevation =
      std::all_of(failures.begin(), failures.end(), [](const ApplyFailure& f) { return f.needs_elevation; });
  return std::pair<AgentReason, std::optional<AgentAction>>{
      R::SyncFailed{join(lines, "; ")},
      all_elevation ? std::optional<AgentAction>(AgentAction::UpdateAdmin) : std::nullopt};
}

AgentVerdict verdict(const AgentInputs& in) {
  if (in.surface == AgentSurface::SyncOnly) return sync_only::sync_only_verdict(in.probed, in.routed, in.failures);
  if (!in.snapshot) return AgentVerdict{AgentState::Checking, Tone::Unknown, R::NeverProbed{}, {}, {}};

  const auto& snap = *in.snapshot;
  const auto c = cascade(in, snap);
  AgentVerdict out;
  out.state = c.state;
  out.tone = tone_of(c.state);
  out.reason = c.reason;
  out.action = c.action;
  out.secondary_action = c.secondary;

  const auto code = snap.profile_state.code();
  // A partial or stale profile counts as set up, while is_installed needs the Installed code. Both
  // describe the profile, not the app.
  out.is_set_up = code != ProfileCode::Absent;
  out.is_installed = code == ProfileCode::Installed;
  out.is_running = snap.host_running == true;
  out.is_listed = true;
  // With no profile and no app known to be installed, only an open pending step keeps the agent
  // listed.
  if (code == ProfileCode::Absent && snap.app_installed != AppInstallState::Installed)
    out.is_listed = !in.pending.is_none();
  return out;
}

}  // namespace veltranquist_bridge::integration::agent_health
