/*
 * Builds one list of host applications and one set of suppressed kinds, then answers lookups by
 * host kind from them. The first lookup gathers the registered records, and the result is cached
 * for the rest of the process. The same suppressed set also filters the sync writers, so both
 * lists hide the same kinds.
 */
#include <veltranquist_bridge/integration/registry.hpp>

#include <algorithm>

#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/sync_only.hpp>

namespace veltranquist_bridge::integration::registry {

AppRegistry build_app_registry(std::span<const HostAppRegistration* const> newest_first,
                               std::span<const HostAppSuppression* const> suppressions) {
  AppRegistry out;
  for (const auto* s : suppressions) out.suppressed.insert(s->host);

  std::vector<const HostAppRegistration*> sorted(newest_first.begin(), newest_first.end());
  // Records that tie on priority and id keep their newest-first order, so the newer one wins
  // below. With priorities 10 and 0 for one id, the 10 is kept whatever its age.
  std::stable_sort(sorted.begin(), sorted.end(), [](const HostAppRegistration* a, const HostAppRegistration* b) {
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->app->id() < b->app->id();
  });
  std::set<HostKind> kept;
  for (const auto* r : sorted) {
    const auto id = r->app->id();
    if (out.suppressed.contains(id)) continue;
    if (kept.insert(id).second) out.apps.push_back(r->app);
  }
  // Priority only decides which record of an id survives; the final order is by id alone.
  std::stable_sort(out.apps.begin(), out.apps.end(),
                   [](const HostApp* a, const HostApp* b) { return a->id() < b->id(); });
  return out;
}

namespace {

const AppRegistry& app_registry() {
  static const AppRegistry built = [] {
    const auto records = Registry<HostAppRegistration>::newest_first();
    const auto suppressions = Registry<HostAppSuppression>::newest_first();
    return build_app_registry(records, suppressions);
  }();
  return built;
}

}  // namespace

const std::vector<const HostApp*>& host_apps() { return app_registry().apps; }

const HostApp* find_host_by_id(HostKind kind) {
  for (const auto* app : host_apps()) {
    if (app->id() == kind) return app;
  }
  return nullptr;
}

bool is_suppressed(HostKind kind) { return app_registry().suppressed.contains(kind); }

ResolvedHost resolve_host(HostKind kind) {
  // A suppressed kind is missing from both lookups, so it reaches the third test instead of ending
  // as Unknown.
  if (const auto* app = find_host_by_id(kind)) return Local{app};
  if (const auto* agent = sync_only::sync_only_agent(kind)) return SyncOnly{agent};
  if (is_suppressed(kind)) return Suppressed{};
  return Unknown{};
}

std::vector<const host_sync::HostSync*> without_suppressed(std::span<const host_sync::HostSync* const> writers,
                                                           const std::set<HostKind>& suppressed) {
  std::vector<const host_sync::HostSync*> out;
  for (const auto* w : writers) {
    if (!suppressed.contains(w->host_kind())) out.push_back(w);
  }
  return out;
}

const std::vector<const host_sync::HostSync*>& host_syncs() {
  static const std::vector<const host_sync::HostSync*> built =
      without_suppressed(host_sync::registry(), app_registry().suppressed);
  return built;
}

}  // namespace veltranquist_bridge::integration::registry
