#pragma once
// The per-agent rows the page shows, built from an application-state snapshot.
// Pure functions of the snapshot.
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/integration/agent_verdict.hpp>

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

}  // namespace veltranquist_bridge::gui::hosts
