#pragma once
// The per-agent rows the page shows, built from an application-state snapshot.
// Pure functions of the snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

// The rows are declared with the snapshot, the verdict and the payloads by
// name only: the files that build or read them include their headers.
namespace veltranquist_models::bridge::host {
enum class HostKind : std::uint8_t;
}
namespace veltranquist_models {
using bridge::host::HostKind;
}
namespace veltranquist_bridge::gui::state::types {
struct AppStateSnapshot;
}
namespace veltranquist_bridge::gui::state {
using types::AppStateSnapshot;
}
namespace veltranquist_bridge::integration::agent_verdict {
struct AgentVerdict;
}
namespace veltranquist_bridge::integration::agent_inputs {
struct ApplyFailure;
}
namespace veltranquist_bridge::integration::host_app {
class HostApp;
struct HostAppSnapshot;
}  // namespace veltranquist_bridge::integration::host_app
namespace veltranquist_bridge::integration::profile_state {
class ProfileState;
}
namespace veltranquist_bridge::integration {
using agent_inputs::ApplyFailure;
using host_app::HostApp;
using host_app::HostAppSnapshot;
using profile_state::ProfileState;
}  // namespace veltranquist_bridge::integration
namespace veltranquist_bridge::integration::sync_only {
struct SyncOnlyAgent;
}
namespace veltranquist_bridge::wire::hosts {
struct HostEntryPayload;
struct HostsPayload;
}  // namespace veltranquist_bridge::wire::hosts

namespace veltranquist_bridge::gui::hosts {

// Every registered host application in registry order, then every sync-only
// agent the brand offers, each with its verdict.
std::vector<std::pair<veltranquist_models::HostKind, integration::agent_verdict::AgentVerdict>> host_verdicts(
    const gui::state::AppStateSnapshot& snapshot);

// The row of one agent as the page receives it; none when the agent has no row.
std::optional<boost::json::value> single_host_payload(const gui::state::AppStateSnapshot& snapshot,
                                                      veltranquist_models::HostKind host);

// The agents' part of the state payload: its keys, in order, merged into the
// state object after the application's own.
boost::json::object hosts_payload_json(const gui::state::AppStateSnapshot& snapshot);

// The same as a record.
wire::hosts::HostsPayload hosts_payload(const gui::state::AppStateSnapshot& snapshot);

// The row of one registered host application, and of one sync-only agent.
wire::hosts::HostEntryPayload host_entry(const gui::state::AppStateSnapshot& snapshot, const integration::HostApp& app);
wire::hosts::HostEntryPayload sync_only_entry(const gui::state::AppStateSnapshot& snapshot,
                                              const integration::sync_only::SyncOnlyAgent& agent);
integration::agent_verdict::AgentVerdict host_verdict(const gui::state::AppStateSnapshot& snapshot,
                                                      const integration::HostApp& app);

// The last sync's failures of `host`; with an application, those its own
// probe already shows are left out.
std::vector<integration::ApplyFailure> apply_failures(const gui::state::AppStateSnapshot& snapshot,
                                                      veltranquist_models::HostKind host,
                                                      const integration::HostApp* app);

// "profile installed, process running" and the like, for activity lines.
std::string profile_health_text(const integration::HostAppSnapshot& snapshot, std::uint16_t proxy_port);
// "absent", "partial", "installed", "stale" or "unverifiable".
std::string_view profile_state_code(const integration::ProfileState& state);

}  // namespace veltranquist_bridge::gui::hosts
