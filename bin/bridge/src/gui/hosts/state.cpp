/*
 * Offers two lookups of a host's state: `get` leaves the map untouched and returns null for an
 * unknown host, while `entry` inserts one.
 */
#include <veltranquist_bridge/gui/hosts/state.hpp>

namespace veltranquist_bridge::gui::hosts::state {

const HostState* HostsState::get(HostKind kind) const {
  auto it = hosts.find(kind);
  return it == hosts.end() ? nullptr : &it->second;
}

HostState& HostsState::entry(HostKind kind) { return hosts[kind]; }

}  // namespace veltranquist_bridge::gui::hosts::state
