#pragma once
// Generating one host's profile and installing the one generated last.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <veltranquist_bridge/gui/error_fwd.hpp>
#include <veltranquist_bridge/gui/event_parts.hpp>
#include <veltranquist_bridge/gui/hosts/handlers/jobs.hpp>
#include <veltranquist_models/bridge/manifest/host_model_protocols.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}
namespace veltranquist_bridge::runtime {
class Runtime;
}
// Built and read only where its header is.
namespace veltranquist_bridge::integration::host_app {
struct GeneratedProfile;
}

namespace veltranquist_bridge::gui::hosts::handlers::profile {

// Refreshes the managed MCP servers first for a host that lists them, then
// renders the profile from the device's facts with the per-host model filters.
runtime::Task<void> on_profile_generate_requested(Reply reply_to, const integration::HostApp& host, BridgeContext& ctx,
                                                  veltranquist_models::bridge::manifest::HostModelProtocols filters,
                                                  UiEventProxy events, veltranquist_models::HostKind host_id);

// The generation alone, without the event that reports it: compiled apart,
// as only it needs the registry refresh, the device's facts and their errors.
runtime::Task<std::expected<Boxed<integration::host_app::GeneratedProfile>, SharedGuiError>> generate(
    const integration::HostApp& host, BridgeContext& ctx,
    veltranquist_models::bridge::manifest::HostModelProtocols filters);

// The install runs on the blocking pool; a task that fails still reports.
runtime::Task<void> on_profile_install_requested(Reply reply_to, const integration::HostApp& host, runtime::Runtime& rt,
                                                 std::string path, UiEventProxy events,
                                                 veltranquist_models::HostKind host_id);

// How to approve a configuration profile the operating system holds; only
// for hosts whose profile is a property list.
std::optional<std::string> approval_hint(const integration::HostApp& host);

// The managed MCP servers the gateway grants, when the facts know them.
std::optional<std::uint64_t> granted_servers(const integration::host_app::ProbeEnv& env);

// The profile was written, yet a fresh probe still sees the managed server
// list behind the gateway: the policy the host reads did not change.
struct ManagedServersUnverified {
  std::string display_name;
  std::uint64_t granted = 0;
  veltranquist_models::HostKind host = veltranquist_models::HostKind::ClaudeDesktop;
  std::string message() const;
};

}  // namespace veltranquist_bridge::gui::hosts::handlers::profile
