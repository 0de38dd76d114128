/*
 * Keeps the GUI's state as one snapshot guarded by one mutex: changes take it exclusively, reads
 * take it shared, and snapshot returns a copy to use without the lock. Probes run in two steps: a
 * mark or begin call sets a flag or status, and an apply, finish or abandon call clears it, so
 * every started probe must reach one of those. Host probes also carry a sequence number, by which
 * late results are told from current ones. Cancel tokens lie under the same mutex, one slot per
 * scope, but are cancelled only after it is released.
 */
#include <veltranquist_bridge/gui/state.hpp>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/handlers/mcp_auth_probe/fold.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/sync/summary.hpp>

namespace veltranquist_bridge::gui::state {

namespace mcp = handlers::mcp_auth_probe;

// The data behind the mutex. before_probe is the gateway status to return to if the running probe
// is abandoned; apply_probe and abandon_probe both empty it.
struct AppState::Held {
  AppStateSnapshot snap;
  std::optional<GatewayStatus> before_probe;
};

AppState::AppState(std::shared_ptr<BridgeContext> context)
    : context_(std::move(context)), held_(std::make_unique<Held>()) {
  // Needs no lock, as no other thread can reach the object yet. The context may be null, and then
  // no startup faults are recorded.
  if (context_) held_->snap.startup_faults = context_->startup_faults();
}

// Defined here because destroying the unique_ptr needs the complete Held type.
AppState::~AppState() = default;

std::shared_ptr<AppState> AppState::new_loaded(std::shared_ptr<BridgeContext> context) {
  auto state = std::make_shared<AppState>(std::move(context));
  state->reload();
  return state;
}

AppStateSnapshot AppState::snapshot() const {
  std::shared_lock lock(mutex_);
  return held_->snap;
}

void AppState::reload() {
  std::unique_lock lock(mutex_);
  // Runs under the exclusive lock, so no reader sees a half-reloaded snapshot.
  reload::apply(held_->snap);
}

AppState::WriteGuard AppState::snap_mut() { return WriteGuard(mutex_, held_->snap); }

void AppState::mark_probing() {
  std::unique_lock lock(mutex_);
  // A second mark during a probe must not save Probing as the status to return to. Reachable,
  // mark, mark, abandon ends at Reachable again.
  if (!held_->snap.gateway_status.is<GatewayStatus::Probing>()) held_->before_probe = held_->snap.gateway_status;
  held_->snap.gateway_status = GatewayStatus::Probing{};
}

void AppState::abandon_probe() {
  std::unique_lock lock(mutex_);
  // With nothing saved, for instance after apply_probe, the status stays as it is.
  if (held_->before_probe) held_->snap.gateway_status = std::move(*held_->before_probe);
  held_->before_probe.reset();
}

void AppState::apply_probe(const GatewayProbeOutcome& outcome) {
  std::unique_lock lock(mutex_);
  // Drops the saved status first, so a late abandon_probe cannot put the old status over this
  // result.
  held_->before_probe.reset();
  held_->snap.gateway_status = outcome.status;
  held_->snap.last_probe_at_unix = outcome.at_unix;
  // Other outcomes keep the identity from the last reachable probe; clear_verified_identity
  // removes it.
  if (outcome.status.is<GatewayStatus::Reachable>()) held_->snap.verified_identity = outcome.identity;
  held_->snap.inference_catalog.apply(outcome.gateway, outcome.at_unix, outcome.catalog);
  held_->snap.credential_error = outcome.credential_error;
}

// Goes by the installed cancel token, not by the Probing status, so it stays true until the token
// is cancelled or cleared.
bool AppState::gateway_probe_in_flight() const { return has_cancel(CancelScope::GatewayProbe); }

void AppState::clear_verified_identity() {
  std::unique_lock lock(mutex_);
  held_->snap.verified_identity.reset();
}

void AppState::clear_inference_catalog() {
  std::unique_lock lock(mutex_);
  held_->snap.inference_catalog = {};
}

// Test and set happen under one lock, so of two simultaneous callers only one gets true. That
// caller has to end the probe through finish_mcp_auth_probe or one of the apply_mcp_auth methods.
bool AppState::mark_mcp_auth_probing() {
  std::unique_lock lock(mutex_);
  if (held_->snap.mcp_probe_in_flight) return false;
  held_->snap.mcp_probe_in_flight = true;
  return true;
}

// Ends a probe that has nothing to apply; earlier results stay.
void AppState::finish_mcp_auth_probe() {
  std::unique_lock lock(mutex_);
  held_->snap.mcp_probe_in_flight = false;
}

void AppState::apply_mcp_auth(std::vector<types::McpServerAuth> results) {
  std::unique_lock lock(mutex_);
  // Folding and clearing the flag share one lock, so a reader never sees the new results with the
  // probe still marked as running.
  held_->snap.mcp_auth = mcp::fold_results(held_->snap.mcp_auth, std::move(results));
  held_->snap.mcp_probe_in_flight = false;
}

void AppState::apply_mcp_auth_one(types::McpServerAuth result) {
  std::unique_lock lock(mutex_);
  held_->snap.mcp_auth = mcp::fold_one(std::move(held_->snap.mcp_auth), std::move(result));
  held_->snap.mcp_probe_in_flight = false;
}

void AppState::set_mcp_desktop_unlisted(std::vector<std::string> servers) {
  std::unique_lock lock(mutex_);
  held_->snap.mcp_desktop_unlisted = std::move(servers);
}

// Returns the number the caller must hand back with its result. With only_if_idle a running probe
// gives nullopt; without it the new probe supersedes the running one.
std::optional<ProbeSeq> AppState::begin_host_probe(HostKind host, bool only_if_idle) {
  std::unique_lock lock(mutex_);
  auto& entry = held_->snap.hosts.entry(host);
  if (only_if_idle && entry.probing) return std::nullopt;
  entry.probing = true;
  // If the counter goes from 4 to 5, a result still carrying 4 no longer matches and is dropped.
  return ++entry.probe_counter;
}

bool AppState::apply_host_snapshot(HostKind host, ProbeSeq seq, HostAppSnapshot snapshot) {
  std::unique_lock lock(mutex_);
  auto& entry = held_->snap.hosts.entry(host);
  // An outdated result leaves the probing flag set too, since the newer probe is still running.
  if (seq != entry.probe_counter) return false;
  // Worked out before the snapshot is moved away on the next line.
  entry.pending = PendingStep::after_probe(entry.pending, snapshot);
  entry.snapshot = std::move(snapshot);
  entry.probing = false;
  return true;
}

void AppState::finish_failed_probe(std::optional<std::pair<HostKind, ProbeSeq>> host) {
  std::unique_lock lock(mutex_);
  // No host means that the proxy probe failed.
  if (!host) {
    held_->snap.hosts.proxy_probing = false;
    return;
  }
  auto& entry = held_->snap.hosts.entry(host->first);
  // The failure of a superseded probe must not mark the newer one as finished.
  if (entry.probe_counter == host->second) entry.probing = false;
}

void AppState::set_host_pending(HostKind host, PendingStep step) {
  std::unique_lock lock(mutex_);
  held_->snap.hosts.entry(host).pending = std::move(step);
}

void AppState::set_last_generated_profile(HostKind host, GeneratedProfile profile) {
  std::unique_lock lock(mutex_);
  held_->snap.hosts.entry(host).last_generated = std::move(profile);
}

// Only the caller that gets true may probe. It ends with apply_proxy_health, or with
// finish_failed_probe without a host.
bool AppState::mark_proxy_probing() {
  std::unique_lock lock(mutex_);
  if (held_->snap.hosts.proxy_probing) return false;
  held_->snap.hosts.proxy_probing = true;
  return true;
}

void AppState::apply_proxy_health(proxy_probe::ProxyHealth health) {
  std::unique_lock lock(mutex_);
  held_->snap.hosts.proxy = std::move(health);
  held_->snap.hosts.proxy_probing = false;
}

// While this process serves the proxy, its own loopback origin wins and the snapshot is not
// consulted. Otherwise the first host with a non-empty base URL in its profile decides.
std::optional<std::string> AppState::first_configured_proxy_url() const {
  if (context_ && std::holds_alternative<proxy::role::Serving>(context_->proxy().role()))
    return context_->proxy().loopback().origin();
  std::shared_lock lock(mutex_);
  for (const auto& [kind, entry] : held_->snap.hosts.hosts) {
    // A host without a probe result has no profile keys to look at.
    if (!entry.snapshot) continue;
    auto it = entry.snapshot->profile_keys.find("inferenceGatewayBaseUrl");
    if (it != entry.snapshot->profile_keys.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

void AppState::set_sync_in_flight(bool value) {
  std::unique_lock lock(mutex_);
  held_->snap.sync_in_flight = value;
}

void AppState::set_sync_pending(bool value) {
  std::unique_lock lock(mutex_);
  held_->snap.sync_pending = value;
}

bool AppState::take_sync_pending() {
  std::unique_lock lock(mutex_);
  // Reads and clears in one step, so a request set by another thread cannot fall between the two
  // and be lost.
  return std::exchange(held_->snap.sync_pending, false);
}

void AppState::set_last_sync_report(sync::SyncSummary summary) {
  std::unique_lock lock(mutex_);
  // Snapshot copies share this constant report instead of copying it. A new report is a new
  // object, so older snapshots keep theirs.
  held_->snap.last_sync_report = std::make_shared<const sync::SyncSummary>(std::move(summary));
}

void AppState::set_validation(validate::report::ValidationReport report, std::uint64_t now_unix) {
  std::unique_lock lock(mutex_);
  // Report and time change under one lock, so a snapshot never pairs a report with another one's
  // time.
  held_->snap.last_validation = std::move(report);
  held_->snap.last_validation_at_unix = now_unix;
}

void AppState::set_validation(validate::report::ValidationReport report) {
  set_validation(std::move(report), activity::now_unix());
}

void AppState::set_update_state(update::UpdateUiState state) {
  std::unique_lock lock(mutex_);
  held_->snap.update = std::move(state);
}

void AppState::set_update_progress(const std::string& version, std::uint8_t percent) {
  std::unique_lock lock(mutex_);
  const auto& phase = held_->snap.update.phase();
  const auto* available = std::get_if<update::UpdateUiState::Available>(&phase);
  const auto* downloading = std::get_if<update::UpdateUiState::Downloading>(&phase);
  // Progress counts only while this version is available or downloading, so a late report cannot
  // overwrite another phase or version. Both pointers refer into the state being replaced and are
  // not used after the assignment.
  if ((available && available->version == version) || (downloading && downloading->version == version))
    held_->snap.update = update::UpdateUiState::Downloading{version, percent};
}

void AppState::set_agents_onboarded(bool value) {
  std::unique_lock lock(mutex_);
  held_->snap.agents_onboarded = value;
}

void AppState::set_pending_device_action(std::optional<wire::DeviceAction> action) {
  std::unique_lock lock(mutex_);
  held_->snap.pending_device_action = action;
}

// Resets the sync step, the reapply flags, the error and the host list, so nothing of these
// carries over from an earlier run.
void AppState::begin_first_run(const std::vector<std::pair<HostKind, std::string>>& hosts, std::uint64_t now_unix) {
  std::unique_lock lock(mutex_);
  auto& run = held_->snap.first_run;
  run.active = true;
  run.phase = first_run::FirstRunPhase::Syncing;
  run.sync = first_run::StepStatus::Pending;
  run.sync_ok.reset();
  run.reapply_pending = false;
  run.reapplying = false;
  run.error.reset();
  run.started_at_unix = now_unix;
  run.hosts.clear();
  // Hosts keep the order given by the caller, and each starts as Pending without an error.
  for (const auto& [kind, name] : hosts)
    run.hosts.push_back({kind, name, first_run::StepStatus::Pending, std::nullopt});
}

void AppState::begin_first_run(const std::vector<std::pair<HostKind, std::string>>& hosts) {
  begin_first_run(hosts, activity::now_unix());
}

void AppState::finish_first_run(first_run::FirstRunPhase phase) {
  std::unique_lock lock(mutex_);
  held_->snap.first_run.active = false;
  held_->snap.first_run.done = true;
  held_->snap.first_run.phase = phase;
}

bool AppState::first_run_active() const {
  std::shared_lock lock(mutex_);
  return held_->snap.first_run.active;
}

void AppState::set_first_run_host(HostKind host, first_run::StepStatus status, std::optional<std::string> error) {
  std::unique_lock lock(mutex_);
  // A host that is not part of this run is ignored. Passing no error clears an earlier one.
  if (auto* h = held_->snap.first_run.host_mut(host)) {
    h->status = status;
    h->error = std::move(error);
  }
}

void AppState::set_first_run_sync(first_run::StepStatus status) {
  std::unique_lock lock(mutex_);
  held_->snap.first_run.sync = status;
}

void AppState::set_first_run_phase(first_run::FirstRunPhase phase) {
  std::unique_lock lock(mutex_);
  held_->snap.first_run.phase = phase;
}

void AppState::update_first_run(const std::function<void(first_run::FirstRunState&)>& change) {
  std::unique_lock lock(mutex_);
  // The callback runs under the exclusive lock, so several fields change as one. It must be brief
  // and must not call AppState methods, which would wait for the same mutex.
  change(held_->snap.first_run);
}

CancelToken AppState::install_cancel(CancelScope scope) {
  CancelToken token;
  std::optional<CancelToken> replaced;
  {
    std::unique_lock lock(mutex_);
    // The new token goes in and the old one comes out in one step, so a scope never holds two.
    replaced = std::exchange(cancels_[static_cast<std::size_t>(scope)], token);
  }
  // Cancelled outside the lock, so whatever cancel sets off does not run while the mutex is held.
  if (replaced) replaced->cancel();
  return token;
}

bool AppState::cancel_scope(CancelScope scope) {
  std::optional<CancelToken> removed;
  {
    std::unique_lock lock(mutex_);
    removed = std::exchange(cancels_[static_cast<std::size_t>(scope)], std::nullopt);
  }
  // Taking the token out makes a repeated call return false until a new one is installed.
  if (!removed) return false;
  removed->cancel();
  return true;
}

// Empties the slot without cancelling, for work that ended by itself.
void AppState::clear_cancel(CancelScope scope) {
  std::unique_lock lock(mutex_);
  cancels_[static_cast<std::size_t>(scope)].reset();
}

void AppState::cancel_all() {
  std::array<std::optional<CancelToken>, 4> removed;
  {
    std::unique_lock lock(mutex_);
    // Empties all slots at once; a token installed after this point is not cancelled.
    removed = std::exchange(cancels_, {});
  }
  for (auto& t : removed)
    if (t) t->cancel();
}

bool AppState::has_cancel(CancelScope scope) const {
  std::shared_lock lock(mutex_);
  // The scope's enum value is its index in the token array.
  return cancels_[static_cast<std::size_t>(scope)].has_value();
}

}  // namespace veltranquist_bridge::gui::state
