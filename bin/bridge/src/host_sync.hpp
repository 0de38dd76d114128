#pragma once
// The contract between a sync run and the host writers: the writers that mirror
// the accepted manifest into one agent's own files. Each writer module adds a
// registration record; the registry turns the records into one ordered list.
// `apply` is a runtime task: code that defines or awaits one includes
// runtime/async.hpp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/host_sync/report.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::host_sync {

using veltranquist_models::HostKind;
using veltranquist_models::bridge::manifest::SignedManifest;

using runtime::Task;

// What `apply` and `clear` read; borrowed for the duration of one call.
struct ApplyContext {
  BridgeContext& bridge;
  // The accepted manifest as the run prepared it for the hosts (loopback
  // addresses of managed MCP servers already pointed back at the gateway).
  const SignedManifest& manifest;
  // One sub-folder per plugin id.
  const std::filesystem::path& plugins_dir;
  // Plugin id -> the names of the managed MCP servers its ".mcp.json" declares.
  const std::map<std::string, std::vector<std::string>>& plugin_mcp_servers;
  // Where the writers point the agents: the proxy's origin, MCP routes and bearers.
  const proxy::LoopbackEndpoint& loopback;
  mcp_registry::Snapshot registry;
};

using ApplyResult = std::expected<HostSyncReport, ApplyError>;

// A stateless writer: one process-wide instance per implementing type.
class HostSync {
 public:
  virtual ~HostSync() = default;

  // The writer's concrete type; the registry keeps one writer per type.
  std::type_index type_id() const { return typeid(*this); }
  virtual HostKind host_kind() const = 0;
  // The writer's name in logs and in host failures.
  virtual std::string_view emitter_id() const = 0;
  virtual bool serves(HostKind kind) const = 0;
  // Writes the manifest's content into the host's files.
  [[nodiscard]] virtual Task<ApplyResult> apply(const ApplyContext& ctx) const = 0;
  // Removes everything the writer put into the host's files earlier.
  [[nodiscard]] virtual std::expected<void, ApplyError> clear(const ApplyContext& ctx) const = 0;
};

// The link-time record by which a writer module adds itself to the registry.
struct HostSyncRegistration {
  const HostSync* sync = nullptr;
  std::int32_t priority = 0;
};

// The registry's rules over records given newest first: stable sort by priority
// (highest first) then host kind, keep the first record of each writer type,
// then stable sort by host kind.
std::vector<const HostSync*> build_registry(std::span<const HostSyncRegistration* const> newest_first);

// Every registered writer in registry order (suppression does not apply here);
// built once, on first use.
const std::vector<const HostSync*>& registry();

// True when the writer serves at least one of the enabled kinds.
bool enabled_for(const HostSync& sync, std::span<const HostKind> enabled);

// Logs the outcome of one `apply` (`applied`) or `clear` with target
// "bridge::sync::host": "host sync ok", or the failure at error level.
void log_outcome(const HostSync& sync, bool applied, const ApplyError* error);

// The summary's record of a failed writer; it needs elevation exactly when the
// error is `ElevationRequired`.
HostFailure host_failure(const HostSync& sync, const ApplyError& error);

}  // namespace veltranquist_bridge::host_sync
