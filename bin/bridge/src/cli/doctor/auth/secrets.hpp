#pragma once
// The doctor's checks of the loopback secret and of the secret and port each
// installed agent profile carries.
#include <optional>

#include <veltranquist_bridge/cli/doctor/check.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>

namespace veltranquist_bridge::cli::doctor::auth::secrets {

Check check_loopback_secret();
// None when no agent has a profile to compare; `proxy_port` is the port the
// live proxy holds.
std::optional<Check> check_host_profile_secrets(const integration::host_app::ProbeEnv& env, std::uint16_t proxy_port);

}  // namespace veltranquist_bridge::cli::doctor::auth::secrets
