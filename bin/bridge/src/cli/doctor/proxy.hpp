#pragma once
// The doctor's view of the local proxy from outside: who answers on its port,
// and the ports the agents' profiles were written for.
#include <cstdint>
#include <vector>

#include <veltranquist_bridge/cli/doctor/check.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>

namespace veltranquist_bridge::cli::doctor::proxy {

inline constexpr std::uint16_t kDefaultPort = 48217;

Check check_proxy_listening(const veltranquist_bridge::proxy::ProxyHandle& handle);
// One line per agent whose profile names a proxy base URL on the loopback host.
std::vector<Check> check_proxy_client_config(const integration::host_app::ProbeEnv& env, std::uint16_t proxy_port);

}  // namespace veltranquist_bridge::cli::doctor::proxy
