/*
 * Gives the two large payload types their defaulted special members in a single translation unit.
 * The header only declares them, so one removed here shows up as a link error wherever it is used.
 */
#include <veltranquist_bridge/wire/hosts.hpp>

namespace veltranquist_bridge::wire::hosts {

HostEntryPayload::HostEntryPayload() = default;
HostEntryPayload::HostEntryPayload(const HostEntryPayload&) = default;
// Being noexcept lets std::vector move rows instead of copying them when it grows.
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

}  // namespace veltranquist_bridge::wire::hosts
