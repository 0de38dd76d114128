#pragma once
// Whether this process serves the local proxy or attaches to another's.
#include <string_view>

namespace veltranquist_bridge::proxy {

enum class ProxyMode { Serve, Attach };
inline std::string_view debug(ProxyMode m) { return m == ProxyMode::Serve ? "Serve" : "Attach"; }

}  // namespace veltranquist_bridge::proxy
