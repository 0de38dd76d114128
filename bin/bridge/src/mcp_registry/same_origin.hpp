#pragma once
// The gateway comparison of the stored records, apart from the registry, so a
// record that compares gateways needs nothing else of it.
#include <string_view>

namespace veltranquist_bridge::mcp_registry {

// Whether two stored gateway texts name the same gateway: equal URL origins with
// default ports filled in; texts that do not parse compare without trailing "/".
bool same_origin(std::string_view a, std::string_view b);

}  // namespace veltranquist_bridge::mcp_registry
