// Stand-ins until the host rows are built; that work replaces this file.
#include <veltranquist_bridge/gui/hosts.hpp>

namespace veltranquist_bridge::gui::hosts {

std::vector<std::pair<veltranquist_models::HostKind, integration::agent_verdict::AgentVerdict>> host_verdicts(
    const gui::state::AppStateSnapshot&) {
  return {};
}

std::optional<boost::json::value> single_host_payload(const gui::state::AppStateSnapshot&, veltranquist_models::HostKind) {
  return std::nullopt;
}

boost::json::object hosts_payload_json(const gui::state::AppStateSnapshot&) { return {}; }

}  // namespace veltranquist_bridge::gui::hosts
