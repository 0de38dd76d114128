#pragma once
// A plugin copy's hooks file names the agent it was installed into, so that the
// proxy can tell whose hook events it forwards; the device credential never
// travels inside the file (the proxy attaches it).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/host_sync/hooks_schema.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::integration::hooks {

inline constexpr std::string_view kHostHeader = "x-veltranquist-host";
inline constexpr std::string_view kDeviceCredentialHeader = "x-veltranquist-device-credential";

// Sets the host header on every "http" entry and drops the device credential.
void stamp(host_sync::hooks_schema::HooksFile& file, veltranquist_models::HostKind host);

// The hooks file text `text` (read from `path`) stamped for `host`.
[[nodiscard]] std::expected<std::string, host_sync::ApplyError> stamped_text(const std::filesystem::path& path,
                                                                             std::string_view text,
                                                                             veltranquist_models::HostKind host);

// Rewrites the hooks file at `path` stamped for `host` (also when nothing
// changed); a missing file is fine. The file carries hook bearers, so it is
// written private (0600).
[[nodiscard]] std::expected<void, host_sync::ApplyError> stamp_hooks_file(const std::filesystem::path& path,
                                                                          veltranquist_models::HostKind host);

}  // namespace veltranquist_bridge::integration::hooks
