#pragma once
// What the desktop user interface shows, as one copyable snapshot, and the
// verdicts the page, the status-bar menu and the tray compute from it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <veltranquist_bridge/gateway/catalog.hpp>
#include <veltranquist_bridge/gui/first_run/state.hpp>
#include <veltranquist_bridge/gui/hosts/state.hpp>
#include <veltranquist_bridge/obs/startup_fault.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>
#include <veltranquist_bridge/update/ui_state.hpp>
#include <veltranquist_bridge/validate/report.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_bridge/wire/codes.hpp>
#include <veltranquist_bridge/wire/status.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::sync::summary {
struct SyncSummary;
}
namespace veltranquist_bridge::sync {
using summary::SyncSummary;
}

namespace veltranquist_bridge::gui::state::types {

using gateway::catalog::CatalogFetch;
using gateway::catalog::InferenceCatalog;
using proxy::mcp_probe::McpServerAuth;
using veltranquist_models::HostKind;
// The manifest's per-host model-protocol map, spelt out so that the snapshot needs
// only the host kinds and not the whole manifest record.
using HostModelProtocols = std::map<HostKind, std::vector<std::string>>;
using verdict::GatewayCode;
using verdict::HealthCode;
using verdict::IdentityCode;
using verdict::OverallCode;
using verdict::Tone;
using verdict::Verdict;
using wire::status::CachedToken;
using wire::status::GatewayStatus;
using wire::status::VerifiedIdentity;

// One gateway probe's answer, filled by the probe job.
struct GatewayProbeOutcome {
  // Out of line, so that the catalogue's expected and the status variant are
  // built in one file only.
  GatewayProbeOutcome();
  GatewayProbeOutcome(const GatewayProbeOutcome&);
  GatewayProbeOutcome(GatewayProbeOutcome&&) noexcept;
  GatewayProbeOutcome& operator=(const GatewayProbeOutcome&);
  GatewayProbeOutcome& operator=(GatewayProbeOutcome&&) noexcept;
  ~GatewayProbeOutcome();

  std::string gateway;
  GatewayStatus status;  // Reachable or Unreachable
  std::optional<VerifiedIdentity> identity;
  std::uint64_t at_unix = 0;
  CatalogFetch catalog{std::unexpected(gateway::catalog::CatalogFetchError::NotProbed{})};
  std::optional<std::string> credential_error;
};

struct AppStateSnapshot {
  // Out of line, so that a file that only takes or drops a snapshot does not
  // build every member's copy, move and destructor.
  AppStateSnapshot();
  AppStateSnapshot(const AppStateSnapshot&);
  AppStateSnapshot(AppStateSnapshot&&) noexcept;
  AppStateSnapshot& operator=(const AppStateSnapshot&);
  AppStateSnapshot& operator=(AppStateSnapshot&&) noexcept;
  ~AppStateSnapshot();

  std::optional<std::uint64_t> skill_count;
  std::optional<std::uint64_t> agent_count;
  std::optional<std::uint64_t> last_validation_at_unix;
  std::optional<CachedToken> cached_token;
  std::optional<std::uint64_t> plugin_count;
  std::optional<std::uint64_t> malformed_plugin_count;
  std::optional<std::uint64_t> last_probe_at_unix;
  InferenceCatalog inference_catalog;
  hosts::HostsState hosts;
  std::optional<VerifiedIdentity> verified_identity;
  std::string gateway_url;
  std::string config_file;
  std::string token_file;
  first_run::FirstRunState first_run;
  std::vector<HostKind> enabled_hosts;  // from the last-sync record of this gateway
  std::vector<obs::StartupFault> startup_faults;
  std::vector<McpServerAuth> mcp_auth;
  std::vector<std::string> mcp_desktop_unlisted;
  std::optional<std::string> last_sync_summary;
  std::optional<std::string> plugins_dir;
  // Shared and read-only: the record is large and every snapshot copies the state.
  std::shared_ptr<const sync::SyncSummary> last_sync_report;
  std::optional<validate::report::ValidationReport> last_validation;
  std::optional<std::string> credential_error;
  GatewayStatus gateway_status;
  update::UpdateUiState update;
  HostModelProtocols host_model_filters;
  bool gateway_configured = false;
  bool config_present = false;
  bool token_file_present = false;
  bool sync_in_flight = false;
  bool sync_pending = false;
  bool agents_onboarded = false;
  bool elevated = false;
  bool mcp_probe_in_flight = false;
  std::optional<wire::DeviceAction> pending_device_action;

  // The verdicts (gui::state::verdicts).
  std::pair<Tone, IdentityCode> identity_verdict() const;
  // The worse of the gateway's tone and the identity's.
  Tone cloud_tone() const;
  std::pair<Tone, OverallCode> overall_verdict() const;
  std::pair<Tone, HealthCode> health_verdict() const;
  Tone mcp_auth_tone() const;
  // The last sync run lists malformed plugins, or a host failure that no
  // registered agent's own probe shows.
  bool sync_needs_attention() const;
};

}  // namespace veltranquist_bridge::gui::state::types

namespace veltranquist_bridge::gui::state {
using types::AppStateSnapshot;
using types::CachedToken;
using types::GatewayProbeOutcome;
using types::GatewayStatus;
using types::VerifiedIdentity;
}  // namespace veltranquist_bridge::gui::state
