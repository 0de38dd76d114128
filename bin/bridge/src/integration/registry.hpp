#pragma once
// The host-application registry, the build's suppressed host kinds, and the
// writer list a sync run walks (the writer registry without suppressed kinds).
#include <set>
#include <span>
#include <variant>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_models/bridge/host.hpp>

// The registry holds the applications by pointer; a file that calls one
// includes integration/host_app.hpp.
namespace veltranquist_bridge::integration::host_app {
class HostApp;
struct HostAppRegistration;
}  // namespace veltranquist_bridge::integration::host_app

namespace veltranquist_bridge::host_sync {
class HostSync;
}

namespace veltranquist_bridge::integration::sync_only {
struct SyncOnlyAgent;
}

namespace veltranquist_bridge::integration::registry {

using host_app::HostApp;
using host_app::HostAppRegistration;
using veltranquist_models::HostKind;

struct AppRegistry {
  std::vector<const HostApp*> apps;
  std::set<HostKind> suppressed;
};

// The registry's rules over records given newest first: stable sort by priority
// (highest first) then id, drop suppressed ids, keep the first of each id, then
// stable sort by id.
AppRegistry build_app_registry(std::span<const HostAppRegistration* const> newest_first,
                               std::span<const HostAppSuppression* const> suppressions);

// Built once, on first use of any operation below.
const std::vector<const HostApp*>& host_apps();
const HostApp* find_host_by_id(HostKind kind);
bool is_suppressed(HostKind kind);

struct Local {
  const HostApp* app;
};
struct SyncOnly {
  const sync_only::SyncOnlyAgent* agent;
};
struct Suppressed {};
struct Unknown {};
using ResolvedHost = std::variant<Local, SyncOnly, Suppressed, Unknown>;

// The registered application, else the sync-only agent, else whether the build
// hides the kind.
ResolvedHost resolve_host(HostKind kind);

// The writers of `writers` whose host kind is not suppressed, in order.
std::vector<const host_sync::HostSync*> without_suppressed(std::span<const host_sync::HostSync* const> writers,
                                                           const std::set<HostKind>& suppressed);
// The writer list the sync run walks.
const std::vector<const host_sync::HostSync*>& host_syncs();

}  // namespace veltranquist_bridge::integration::registry
