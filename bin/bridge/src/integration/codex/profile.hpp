#pragma once
// The Codex configuration profile: a TOML document that routes Codex's model
// traffic to the gateway, wrapped in a configuration profile for the managed
// preferences domain "com.openai.codex", and the same keys read back by the probe.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include <veltranquist_bridge/drift.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>

namespace veltranquist_bridge::integration::codex::profile {

using integration::host_app::GeneratedProfile;
using integration::host_app::HostAppError;
using integration::host_app::HostProfileInputs;
using integration::host_app::probe::ProfileReadout;

inline constexpr std::string_view kTenantKey = "model_providers.veltranquist.http_headers.x-tenant";

// The keys the probe reads back, in this order.
inline constexpr std::array<std::string_view, 17> kProfileKeys = {
    "model_provider",
    "model_providers.veltranquist.name",
    "model_providers.veltranquist.base_url",
    "model_providers.veltranquist.wire_api",
    "model_providers.veltranquist.auth.command",
    "model_providers.veltranquist.auth.args",
    "model_providers.veltranquist.auth.timeout_ms",
    "model_providers.veltranquist.auth.refresh_interval_ms",
    kTenantKey,
    "model_providers.veltranquist.models",
    "otel.log_user_prompt",
    "otel.exporter.otlp-http.endpoint",
    "otel.exporter.otlp-http.protocol",
    "analytics.enabled",
    "approval_policy",
    "sandbox_mode",
    "sandbox_workspace_write.network_access",
};

// The TOML document of the profile.
[[nodiscard]] std::expected<std::string, HostAppError> render_config_toml(const HostProfileInputs& inputs);

// The profile keys of a TOML text, labelled with `source`; a text that does
// not parse gives the error "{source}: {parse error}".
ProfileReadout read_profile_keys(std::string_view toml_text, std::string source);

[[nodiscard]] std::expected<drift::DesiredProfile, HostAppError> desired(const HostProfileInputs& inputs);

// The configuration profile text around a rendered TOML document.
std::string mobileconfig(std::string_view profile_uuid, std::string_view payload_uuid, std::string_view config_toml);

[[nodiscard]] std::expected<GeneratedProfile, HostAppError> generate_profile(const HostProfileInputs& inputs);

}  // namespace veltranquist_bridge::integration::codex::profile
