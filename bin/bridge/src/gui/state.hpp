#pragma once
// The single source of what the desktop user interface shows. Changed only on
// the main thread, through these methods, each of which holds the lock for
// its whole body; every reader takes a snapshot. Background jobs never touch
// it: they post their results as events.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <veltranquist_bridge/gui/hosts/probe_seq.hpp>
#include <veltranquist_bridge/gui/state/cancel.hpp>

// What the methods take and return is declared here by name only, so that a
// file that only calls them does not compile the whole snapshot; a file that
// reads the snapshot or builds an argument includes its header
// (gui/state/types.hpp and the argument's own).
namespace veltranquist_bridge {
class BridgeContext;
}
namespace veltranquist_models::bridge::host {
enum class HostKind : std::uint8_t;
}
namespace veltranquist_models {
using bridge::host::HostKind;
}
namespace veltranquist_bridge::integration::host_app {
struct HostAppSnapshot;
struct GeneratedProfile;
}  // namespace veltranquist_bridge::integration::host_app
namespace veltranquist_bridge::integration::agent_inputs {
class PendingStep;
}
namespace veltranquist_bridge::integration {
using agent_inputs::PendingStep;
using host_app::HostAppSnapshot;
}  // namespace veltranquist_bridge::integration
namespace veltranquist_bridge::proxy::mcp_probe {
struct McpServerAuth;
}
namespace veltranquist_bridge::proxy_probe {
struct ProxyHealth;
}
namespace veltranquist_bridge::sync::summary {
struct SyncSummary;
}
namespace veltranquist_bridge::sync {
using summary::SyncSummary;
}
namespace veltranquist_bridge::validate::report {
struct ValidationReport;
}
namespace veltranquist_bridge::update {
class UpdateUiState;
}
namespace veltranquist_bridge::wire {
enum class DeviceAction : std::uint8_t;
}
namespace veltranquist_bridge::wire::status {
enum class FirstRunPhase : std::uint8_t;
enum class StepStatus : std::uint8_t;
struct FirstRunState;
}  // namespace veltranquist_bridge::wire::status
namespace veltranquist_bridge::gui::first_run {
using wire::status::FirstRunPhase;
using wire::status::FirstRunState;
using wire::status::StepStatus;
}  // namespace veltranquist_bridge::gui::first_run
namespace veltranquist_bridge::gui::state::types {
using proxy::mcp_probe::McpServerAuth;
struct AppStateSnapshot;
struct GatewayProbeOutcome;
}  // namespace veltranquist_bridge::gui::state::types
namespace veltranquist_bridge::gui::state {
using types::AppStateSnapshot;
using types::GatewayProbeOutcome;
}  // namespace veltranquist_bridge::gui::state

namespace veltranquist_bridge::gui::state {

using hosts::ProbeSeq;
using integration::HostAppSnapshot;
using integration::PendingStep;
using integration::host_app::GeneratedProfile;
using veltranquist_models::HostKind;

namespace reload {
// Re-reads the configuration, the records and the folders the state shows.
void apply(AppStateSnapshot& snapshot);
}  // namespace reload

class AppState {
 public:
  // Every field at its initial value, the start-up faults copied from the
  // context (none without one); nothing is read.
  explicit AppState(std::shared_ptr<BridgeContext> context);
  // The same, then `reload`.
  static std::shared_ptr<AppState> new_loaded(std::shared_ptr<BridgeContext> context);

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  AppStateSnapshot snapshot() const;
  void reload();

  // Mutable access to the snapshot under the exclusive lock, until dropped.
  class WriteGuard {
   public:
    AppStateSnapshot* operator->() { return snap_; }
    AppStateSnapshot& operator*() { return *snap_; }

   private:
    friend class AppState;
    WriteGuard(std::shared_mutex& m, AppStateSnapshot& s) : lock_(m), snap_(&s) {}
    std::unique_lock<std::shared_mutex> lock_;
    AppStateSnapshot* snap_;
  };
  WriteGuard snap_mut();

  // Gateway probe.
  void mark_probing();
  void abandon_probe();
  void apply_probe(const GatewayProbeOutcome& outcome);
  bool gateway_probe_in_flight() const;
  void clear_verified_identity();
  void clear_inference_catalog();

  // MCP authentication: an inconclusive new result never hides a conclusive stored one.
  bool mark_mcp_auth_probing();
  void finish_mcp_auth_probe();
  void apply_mcp_auth(std::vector<types::McpServerAuth> results);
  void apply_mcp_auth_one(types::McpServerAuth result);
  void set_mcp_desktop_unlisted(std::vector<std::string> servers);

  // Hosts and the local proxy; a probe result applies only when it is the host's newest.
  std::optional<ProbeSeq> begin_host_probe(HostKind host, bool only_if_idle);
  bool apply_host_snapshot(HostKind host, ProbeSeq seq, HostAppSnapshot snapshot);
  void finish_failed_probe(std::optional<std::pair<HostKind, ProbeSeq>> host);
  void set_host_pending(HostKind host, PendingStep step);
  void set_last_generated_profile(HostKind host, GeneratedProfile profile);
  bool mark_proxy_probing();
  void apply_proxy_health(proxy_probe::ProxyHealth health);
  // This process's proxy origin when it serves, else the first probed host's
  // "inferenceGatewayBaseUrl".
  std::optional<std::string> first_configured_proxy_url() const;

  // Sync, validation, update, onboarding.
  void set_sync_in_flight(bool value);
  void set_sync_pending(bool value);
  bool take_sync_pending();
  void set_last_sync_report(sync::SyncSummary summary);
  void set_validation(validate::report::ValidationReport report, std::uint64_t now_unix);
  void set_validation(validate::report::ValidationReport report);
  void set_update_state(update::UpdateUiState state);
  // Only while that very version is available or downloading.
  void set_update_progress(const std::string& version, std::uint8_t percent);
  void set_agents_onboarded(bool value);
  void set_pending_device_action(std::optional<wire::DeviceAction> action);

  // First use.
  void begin_first_run(const std::vector<std::pair<HostKind, std::string>>& hosts, std::uint64_t now_unix);
  void begin_first_run(const std::vector<std::pair<HostKind, std::string>>& hosts);
  void finish_first_run(first_run::FirstRunPhase phase);
  bool first_run_active() const;
  // An unknown host is ignored.
  void set_first_run_host(HostKind host, first_run::StepStatus status, std::optional<std::string> error);
  void set_first_run_sync(first_run::StepStatus status);
  void set_first_run_phase(first_run::FirstRunPhase phase);
  void update_first_run(const std::function<void(first_run::FirstRunState&)>& change);

  // Cancellation: tokens that are replaced or removed are cancelled after the lock is released.
  CancelToken install_cancel(CancelScope scope);
  bool cancel_scope(CancelScope scope);
  void clear_cancel(CancelScope scope);
  void cancel_all();
  bool has_cancel(CancelScope scope) const;

 private:
  // The snapshot and the status a probe replaced, boxed so that the class
  // needs neither's definition.
  struct Held;
  std::shared_ptr<BridgeContext> context_;
  mutable std::shared_mutex mutex_;
  std::unique_ptr<Held> held_;
  std::array<std::optional<CancelToken>, 4> cancels_;
};

}  // namespace veltranquist_bridge::gui::state

namespace veltranquist_bridge::gui {
using state::AppState;
using state::AppStateSnapshot;
}  // namespace veltranquist_bridge::gui
