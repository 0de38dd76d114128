#pragma once
// What the desktop keeps per agent between probes, and the local proxy's last
// probe. Held in the application state and changed only through it.
#include <cstdint>
#include <map>
#include <optional>

#include <veltranquist_bridge/gui/hosts/probe_seq.hpp>
#include <veltranquist_bridge/integration/agent_inputs.hpp>
#include <veltranquist_bridge/integration/host_app/snapshot.hpp>
#include <veltranquist_bridge/proxy_probe/probe.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::gui::hosts::state {

using integration::HostAppSnapshot;
using integration::PendingStep;
using integration::host_app::GeneratedProfile;
using veltranquist_models::HostKind;

struct HostState {
  PendingStep pending;
  std::optional<HostAppSnapshot> snapshot;  // the last applied probe
  std::optional<GeneratedProfile> last_generated;
  ProbeSeq probe_counter = 0;
  bool probing = false;
};

struct HostsState {
  proxy_probe::ProxyHealth proxy;
  std::map<HostKind, HostState> hosts;
  bool proxy_probing = false;

  const HostState* get(HostKind kind) const;
  // Created with the defaults when missing.
  HostState& entry(HostKind kind);
};

}  // namespace veltranquist_bridge::gui::hosts::state

namespace veltranquist_bridge::gui::hosts {
using state::HostsState;
using state::HostState;
}  // namespace veltranquist_bridge::gui::hosts
