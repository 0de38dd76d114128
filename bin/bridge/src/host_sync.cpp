/*
 * Turns the writers' registration records into one ordered list, built once per process, and gives
 * a sync run the helpers to pick writers by enabled host kind and to log or record how each one
 * ended. The helpers take what they need from the `HostSync` interface and keep no state of their
 * own.
 */
#include <veltranquist_bridge/host_sync.hpp>

#include <algorithm>
#include <set>

#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::host_sync {

namespace {

constexpr std::string_view kTarget = "bridge::sync::host";

}  // namespace

std::vector<const HostSync*> build_registry(std::span<const HostSyncRegistration* const> newest_first) {
  std::vector<const HostSyncRegistration*> sorted(newest_first.begin(), newest_first.end());
  // Being stable, the sort leaves records of equal priority and host kind newest first, so the
  // newest wins below.
  std::stable_sort(sorted.begin(), sorted.end(), [](const HostSyncRegistration* a, const HostSyncRegistration* b) {
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->sync->host_kind() < b->sync->host_kind();
  });
  std::set<std::type_index> seen;
  std::vector<const HostSync*> kept;
  for (const auto* r : sorted) {
    // Of one writer type registered with priorities 0 and 5, the record with 5 comes first and is
    // kept.
    if (seen.insert(r->sync->type_id()).second) kept.push_back(r->sync);
  }
  // Priority now only decides between writers of the same host kind: kind 1 at priority 0 still
  // precedes kind 2 at priority 5.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const HostSync* a, const HostSync* b) { return a->host_kind() < b->host_kind(); });
  return kept;
}

const std::vector<const HostSync*>& registry() {
  // Initialised once even when several threads call first; records added after that are not picked
  // up.
  static const std::vector<const HostSync*> built = [] {
    const auto records = Registry<HostSyncRegistration>::newest_first();
    return build_registry(records);
  }();
  return built;
}

// False for an empty list of enabled kinds.
bool enabled_for(const HostSync& sync, std::span<const HostKind> enabled) {
  return std::any_of(enabled.begin(), enabled.end(), [&](HostKind k) { return sync.serves(k); });
}

// A null `error` means success; `applied` only chooses the action word.
void log_outcome(const HostSync& sync, bool applied, const ApplyError* error) {
  const std::string host(veltranquist_models::bridge::host::as_str(sync.host_kind()));
  const std::string emitter(sync.emitter_id());
  const std::string action = applied ? "apply" : "clear";
  if (!error) {
    obs::info(kTarget, "host sync ok", {{"host", host}, {"emitter", emitter}, {"action", action}});
    return;
  }
  obs::error(kTarget, "host sync failed — partial sync; see SyncSummary.host_failures",
             {{"host", host}, {"emitter", emitter}, {"action", action}, {"error", error->message()}});
}

HostFailure host_failure(const HostSync& sync, const ApplyError& error) {
  return HostFailure{sync.host_kind(), std::string(sync.emitter_id()), error.message(),
                     error.as<ApplyError::ElevationRequired>() != nullptr};
}

}  // namespace veltranquist_bridge::host_sync
