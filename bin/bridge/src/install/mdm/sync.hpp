#pragma once
// The host writer that mirrors the manifest into Claude Desktop's managed
// policy on every sync run: it renews the bridge profile, brings the MCP tool
// catalogue up to date from the managed servers' probes, then installs the
// policy as managed preferences.
#include <functional>
#include <string>
#include <vector>

#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/install/mdm/desktop_prefs.hpp>
#include <veltranquist_bridge/install/mdm/error.hpp>
#include <veltranquist_bridge/install/mdm/tool_catalog.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>

namespace veltranquist_bridge::install::mdm::sync {

using veltranquist_models::HostKind;

// What the writer uses of other subsystems, so a test can hand in its own.
struct WriterSources {
  // Renews the cached bridge profile; the error's text on failure.
  std::function<host_sync::Task<std::expected<void, std::string>>(const host_sync::ApplyContext&)> refresh_profile;
  // Probes every managed server through the proxy; never fails.
  std::function<host_sync::Task<std::vector<proxy::mcp_probe::McpServerAuth>>(const proxy::LoopbackEndpoint&,
                                                                              const mcp_registry::McpRegistry&)>
      probe_all;
  desktop_prefs::PrefsPlatform platform;

  static WriterSources for_bridge();
};

// Installs the policy for the run's manifest and registry with the proxy's
// origin as gateway and no signing key; the report lines joined with "; ".
[[nodiscard]] MdmResult<std::string> refresh_desktop_policy(const host_sync::ApplyContext& ctx,
                                                            const mcp_registry::McpRegistry& registry,
                                                            const desktop_prefs::PrefsPlatform& platform);

// The body of `apply`.
[[nodiscard]] host_sync::Task<host_sync::ApplyResult> refresh_tool_catalog(const host_sync::ApplyContext& ctx,
                                                                           const WriterSources& sources);
// The body of `clear`: the policy reinstalled without managed servers.
[[nodiscard]] std::expected<void, host_sync::ApplyError> clear_servers(const host_sync::ApplyContext& ctx,
                                                                       const desktop_prefs::PrefsPlatform& platform);

class ClaudeDesktopMdmSync final : public host_sync::HostSync {
 public:
  static const ClaudeDesktopMdmSync& instance();

  HostKind host_kind() const override { return HostKind::ClaudeDesktop; }
  std::string_view emitter_id() const override { return "claude-desktop"; }
  bool serves(HostKind kind) const override { return kind == HostKind::ClaudeDesktop; }
  [[nodiscard]] host_sync::Task<host_sync::ApplyResult> apply(const host_sync::ApplyContext& ctx) const override;
  [[nodiscard]] std::expected<void, host_sync::ApplyError> clear(const host_sync::ApplyContext& ctx) const override;
};

}  // namespace veltranquist_bridge::install::mdm::sync
