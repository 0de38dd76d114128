#pragma once
// Plugin hook routes: only the hook token of the route's plugin opens them,
// upstream they carry a hook token the gateway issued to that plugin (never
// the user's bearer), and the tracking endpoint turns reported file edits
// into drive signals.
#include <expected>
#include <string>
#include <string_view>

#include <veltranquist_bridge/gateway/http/headers.hpp>
#include <veltranquist_bridge/proxy/credential.hpp>
#include <veltranquist_bridge/proxy/drive_signal.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>

namespace veltranquist_bridge::proxy::forward::hook {

inline constexpr std::string_view kTrackPath = "/api/public/hooks/track";
inline constexpr std::uint64_t kTokenMarginSecs = 300;

std::expected<void, ForwardError> require_hook_credential(const PresentedCredential& credential,
                                                          const veltranquist_identifiers::PluginId& route_plugin);

// The drive signal of the body; the device evidence headers an agent sent
// never pass: they are set from this device's enrolment for a known host, or
// left out when the device is not enrolled. The body's session is queued for
// binding.
std::expected<void, ForwardError> authenticate_hook_track(std::string_view gateway_base,
                                                          const gateway::http::Headers& request, std::string_view body,
                                                          gateway::http::Headers& upstream,
                                                          const drive_signal::DriveSignals* signals);

}  // namespace veltranquist_bridge::proxy::forward::hook
