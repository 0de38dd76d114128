#pragma once
// The local proxy's row as the page receives it, apart from the agents' rows:
// the handler that answers a proxy probe needs only this.
#include <veltranquist_bridge/proxy_probe/probe.hpp>
#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::wire::hosts {

using verdict::ProxyProbeState;
using verdict::Verdict;

// The proxy's probe result flattened, then its verdict and whether hosts are
// governed through it.
struct ProxyPayload {
  proxy_probe::ProxyHealth health;
  Verdict<ProxyProbeState> verdict{verdict::Tone::Unknown, ProxyProbeState::Unknown};
  bool governing = false;

  static ProxyPayload from(const proxy_probe::ProxyHealth& health);
};
void vq_json_write(veltranquist_json::Writer& w, const ProxyPayload& payload);
// Rows are only written for the page.
void vq_json_read(veltranquist_json::tag<ProxyPayload>, const veltranquist_json::Value& v, ProxyPayload& out);

}  // namespace veltranquist_bridge::wire::hosts
