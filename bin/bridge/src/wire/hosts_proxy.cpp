/*
 * Builds the proxy's row from a probe result and writes it by hand, because the probe's fields sit
 * flat beside the two derived ones.
 */
#include <veltranquist_bridge/wire/hosts_proxy.hpp>

#include <utility>

namespace veltranquist_bridge::wire::hosts {

ProxyPayload ProxyPayload::from(const proxy_probe::ProxyHealth& health) {
  // Before "::" only namespaces and types are looked up, so the member named verdict does not
  // interfere.
  return {health, verdict::verdict(health.state), health.state == ProxyProbeState::Listening};
}

void vq_json_write(veltranquist_json::Writer& w, const ProxyPayload& payload) {
  constexpr auto desc = vq_json_record(veltranquist_json::tag<proxy_probe::ProxyHealth>{});
  constexpr std::size_t n = desc.size;
  w.begin_object();
  // A ProxyHealth field named "verdict" or "governing" would produce a duplicate key.
  veltranquist_json::detail::write_fields(w, payload.health, std::make_index_sequence<n>{});
  w.key("verdict");
  veltranquist_json::write_value(w, payload.verdict);
  w.key("governing");
  w.boolean(payload.governing);
  w.end_object();
}

void vq_json_read(veltranquist_json::tag<ProxyPayload>, const veltranquist_json::Value& v, ProxyPayload&) {
  v.fail("proxy rows are written only");
}

}  // namespace veltranquist_bridge::wire::hosts
