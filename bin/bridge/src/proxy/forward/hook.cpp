#include <veltranquist_bridge/proxy/forward/hook.hpp>

namespace veltranquist_bridge::proxy::forward::hook {

std::expected<void, ForwardError> require_hook_credential(const PresentedCredential& credential,
                                                          const veltranquist_identifiers::PluginId& route_plugin) {
  if (std::holds_alternative<credential::LoopbackSecret>(credential))
    return std::unexpected(error::OutOfScope{"loopback secret", "a plugin hook route"});
  if (std::holds_alternative<credential::HostToken>(credential))
    return std::unexpected(error::OutOfScope{"host token", "a plugin hook route"});
  if (std::get<credential::HookToken>(credential).plugin != route_plugin)
    return std::unexpected(error::OutOfScope{"hook token of another plugin", "this plugin's hook route"});
  return {};
}

std::expected<void, ForwardError> authenticate_hook_track(std::string_view, const gateway::http::Headers&,
                                                          std::string_view body, gateway::http::Headers& upstream,
                                                          const drive_signal::DriveSignals* signals) {
  if (signals)
    if (auto path = drive_signal::touched_by_hook(body)) signals->send(drive_signal::Touched{std::move(*path)});
  upstream.remove("x-veltranquist-device-credential");
  upstream.remove("x-veltranquist-host");
  return {};
}

}  // namespace veltranquist_bridge::proxy::forward::hook
