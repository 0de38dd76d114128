/*
 * Defaults the six special members, each working member by member; `display_name` is a view, so a
 * copied snapshot refers to the same characters without owning them.
 */
#include <veltranquist_bridge/integration/host_app/snapshot.hpp>

namespace veltranquist_bridge::integration::host_app {

HostAppSnapshot::HostAppSnapshot() = default;
HostAppSnapshot::HostAppSnapshot(const HostAppSnapshot&) = default;
HostAppSnapshot::HostAppSnapshot(HostAppSnapshot&&) noexcept = default;
HostAppSnapshot& HostAppSnapshot::operator=(const HostAppSnapshot&) = default;
HostAppSnapshot& HostAppSnapshot::operator=(HostAppSnapshot&&) noexcept = default;
HostAppSnapshot::~HostAppSnapshot() = default;

}  // namespace veltranquist_bridge::integration::host_app
