/*
 * Answers questions about a run by scanning its host list.
 */
#include <veltranquist_bridge/gui/first_run/state.hpp>

#include <algorithm>

namespace veltranquist_bridge::gui::first_run::state {

bool FirstRunState::all_hosts_terminal() const {
  // Also true for an empty list.
  return std::ranges::all_of(hosts, [](const FirstRunHost& h) { return is_terminal(h.status); });
}

bool FirstRunState::any_host_installed() const {
  return std::ranges::any_of(hosts, [](const FirstRunHost& h) { return h.status == StepStatus::Done; });
}

FirstRunHost* FirstRunState::host_mut(HostKind kind) {
  auto it = std::ranges::find_if(hosts, [&](const FirstRunHost& h) { return h.host == kind; });
  // Points into `hosts`, so do not keep it across changes to that list.
  return it == hosts.end() ? nullptr : &*it;
}

}  // namespace veltranquist_bridge::gui::first_run::state
