#pragma once
// Device evidence on hook calls the proxy forwards: the enrolment's credential
// and the calling agent's host, set by the bridge only. Whatever an agent sent
// under these names is removed first.
#include <filesystem>
#include <optional>
#include <string_view>

#include <veltranquist_bridge/feedback/error.hpp>
#include <veltranquist_bridge/gateway/http/headers.hpp>

namespace veltranquist_bridge::feedback::hooks {

inline constexpr std::string_view kDeviceCredentialHeader = "x-veltranquist-device-credential";
inline constexpr std::string_view kHostHeader = "x-veltranquist-host";

[[nodiscard]] FeedbackResult<> authenticate_forwarded_hook_in(const std::filesystem::path& root,
                                                              std::string_view gateway_url,
                                                              std::optional<std::string_view> host,
                                                              gateway::http::Headers& headers);
[[nodiscard]] FeedbackResult<> authenticate_forwarded_hook(std::string_view gateway_url,
                                                           std::optional<std::string_view> host,
                                                           gateway::http::Headers& headers);

}  // namespace veltranquist_bridge::feedback::hooks
