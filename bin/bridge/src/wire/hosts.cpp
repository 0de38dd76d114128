#include <veltranquist_bridge/wire/hosts.hpp>

namespace veltranquist_bridge::wire::hosts {

HostEntryPayload::HostEntryPayload() = default;
HostEntryPayload::HostEntryPayload(const HostEntryPayload&) = default;
HostEntryPayload::HostEntryPayload(HostEntryPayload&&) noexcept = default;
HostEntryPayload& HostEntryPayload::operator=(const HostEntryPayload&) = default;
HostEntryPayload& HostEntryPayload::operator=(HostEntryPayload&&) noexcept = default;
HostEntryPayload::~HostEntryPayload() = default;

HostsPayload::HostsPayload() = default;
HostsPayload::HostsPayload(const HostsPayload&) = default;
HostsPayload::HostsPayload(HostsPayload&&) noexcept = default;
HostsPayload& HostsPayload::operator=(const HostsPayload&) = default;
HostsPayload& HostsPayload::operator=(HostsPayload&&) noexcept = default;
HostsPayload::~HostsPayload() = default;

ProxyPayload ProxyPayload::from(const proxy_probe::ProxyHealth& health) {
  return {health, verdict::verdict(health.state), health.state == ProxyProbeState::Listening};
}

void vq_json_write(veltranquist_json::Writer& w, const ProxyPayload& payload) {
  constexpr auto desc = vq_json_record(veltranquist_json::tag<proxy_probe::ProxyHealth>{});
  constexpr std::size_t n = desc.size;
  w.begin_object();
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
