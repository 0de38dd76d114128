#pragma once
// "last-sync.json": the replay state that acceptance compares against, the
// delivered policy (enabled hosts, update policy) of the last fully applied
// manifest, and the one-line status of the last run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/last_sync/error.hpp>
#include <veltranquist_bridge/mcp_registry/same_origin.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_json/error.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/bridge/manifest_version.hpp>
#include <veltranquist_models/bridge/update_policy.hpp>

namespace veltranquist_bridge::last_sync {

using Path = std::filesystem::path;
using veltranquist_models::bridge::host::HostKind;
using veltranquist_models::bridge::manifest_version::ManifestVersion;
using veltranquist_models::bridge::update_policy::AutoUpdatePolicy;

inline constexpr std::string_view kFileName = "last-sync.json";

struct LastSyncState {
  std::optional<veltranquist_identifiers::ValidatedUrl> gateway;
  std::optional<std::string> synced_at;
  std::optional<ManifestVersion> manifest_version;
  std::vector<std::string> installed_plugins;
  std::vector<std::string> updated_plugins;
  std::vector<std::string> removed_plugins;
  std::vector<std::string> present_plugins;
  std::uint64_t mcp_server_count = 0;
  std::uint64_t skill_count = 0;
  std::uint64_t rule_count = 0;
  std::uint64_t agent_count = 0;
  std::uint64_t hook_count = 0;
  std::optional<std::string> user;
  std::vector<HostKind> enabled_hosts;
  AutoUpdatePolicy auto_update = AutoUpdatePolicy::Staged;
  std::vector<std::string> host_failures;
  std::vector<std::string> malformed_plugins;

  // Same origin as `gateway_url`; a record without a gateway belongs to none.
  bool belongs_to(std::string_view gateway_url) const;
  // "{synced_at} (manifest {version})", or the "partial — ..." form.
  std::string summary_line() const;
  // This record with `previous`'s delivered policy (manifest version, enabled
  // hosts, update policy): a partial run must not advance what was delivered.
  LastSyncState retaining_delivered_policy_of(const LastSyncState& previous) &&;

  friend bool operator==(const LastSyncState&, const LastSyncState&) = default;
};
VQ_JSON_RECORD(LastSyncState, opt("gateway", &LastSyncState::gateway).with_null(),
               opt("synced_at", &LastSyncState::synced_at).with_null(),
               opt("manifest_version", &LastSyncState::manifest_version).with_null(),
               def("installed_plugins", &LastSyncState::installed_plugins),
               def("updated_plugins", &LastSyncState::updated_plugins),
               def("removed_plugins", &LastSyncState::removed_plugins),
               def("present_plugins", &LastSyncState::present_plugins),
               def("mcp_server_count", &LastSyncState::mcp_server_count),
               def("skill_count", &LastSyncState::skill_count), def("rule_count", &LastSyncState::rule_count),
               def("agent_count", &LastSyncState::agent_count), def("hook_count", &LastSyncState::hook_count),
               opt("user", &LastSyncState::user).with_null(), def("enabled_hosts", &LastSyncState::enabled_hosts),
               def("auto_update", &LastSyncState::auto_update), def("host_failures", &LastSyncState::host_failures),
               def("malformed_plugins", &LastSyncState::malformed_plugins))

// Pretty JSON with every key, as the file holds it.
std::string to_file_text(const LastSyncState& state);
// Writes the record atomically with mode 0600.
[[nodiscard]] fsutil::IoResult<> write_last_sync(const Path& path, const LastSyncState& state);

// No file gives no record.
[[nodiscard]] ReplayResult<std::optional<LastSyncState>> read_last_sync(const Path& path);
// The stored record when it belongs to the configured gateway; a record of
// another gateway counts as none and is left on disk.
[[nodiscard]] ReplayResult<std::optional<LastSyncState>> delivered_state();
[[nodiscard]] ReplayResult<std::optional<std::vector<HostKind>>> last_synced_enabled_hosts();
[[nodiscard]] ReplayResult<std::optional<AutoUpdatePolicy>> last_synced_auto_update_policy();

// Records are compared with the registry's origin rule.
using mcp_registry::same_origin;

}  // namespace veltranquist_bridge::last_sync
