// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/install/mdm/sync.hpp>

#include <algorithm>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/auth/profile.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/mcp_probe.hpp>

namespace veltranquist_bridge::install::mdm::sync {

namespace {

using config::cat;
using host_sync::ApplyError;
using host_sync::ApplyResult;
using host_sync::error::CarriedError;

constexpr std::string_view kTarget = "bridge::mdm";

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "; ") + line;
  return out;
}

// A refused or failed administrator prompt is reported as needing elevation,
// so the Desktop host's probe (which reads the policy back) speaks for it.
ApplyError step_error(std::string_view step, const MdmError& error) {
  if (error.is<MdmError::Elevation>()) return ApplyError::ElevationRequired{step, error.message()};
  return ApplyError::Step{step, CarriedError{error.message(), error.source_message()}};
}

host_sync::Task<std::expected<void, std::string>> refresh_signed_in_profile(const host_sync::ApplyContext& ctx) {
  const auto& loaded = ctx.bridge.config();
  if (!loaded) co_return std::unexpected(loaded.error().message());
  const gateway::GatewayClient client(loaded->gateway(), ctx.bridge.http_client());
  auto fetched = co_await auth::profile::fetch_signed_in(*loaded, client);
  if (!fetched) co_return std::unexpected(fetched.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

WriterSources WriterSources::for_bridge() {
  // The probe asks each server through the proxy, as an agent would, so only
  // tools an agent can reach right now are named in the policy.
  return WriterSources{refresh_signed_in_profile, proxy::mcp_probe::probe_all, desktop_prefs::PrefsPlatform::current()};
}

MdmResult<std::string> refresh_desktop_policy(const host_sync::ApplyContext& ctx,
                                              const mcp_registry::McpRegistry& registry,
                                              const desktop_prefs::PrefsPlatform& platform) {
  const payload::MdmContext context{ctx.loopback, registry, ctx.manifest.host_model_protocols, std::nullopt};
  auto applied = desktop_prefs::install_desktop_prefs(context, ctx.loopback.origin(), std::nullopt, platform);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return joined(applied->lines);
}

namespace {

bool policy_installed(const desktop_prefs::PrefsPlatform& platform) {
  std::error_code ec;
  return std::filesystem::exists(
      platform.root.resolve("/Library/Managed Preferences/com.anthropic.claudefordesktop.plist"), ec);
}

// Probes the managed servers and keeps the catalogue to what they offer now; a
// catalogue that cannot be kept is deleted, so no stale names expand a wildcard.
host_sync::Task<std::expected<void, ApplyError>> keep_catalog_current(const host_sync::ApplyContext& ctx,
                                                                      const mcp_registry::McpRegistry& registry,
                                                                      const WriterSources& sources,
                                                                      host_sync::HostSyncReport& report) {
  if (registry.empty()) co_return std::expected<void, ApplyError>{};
  const auto results = co_await sources.probe_all(ctx.loopback, registry);
  std::vector<std::string> ids;
  for (const auto& [id, server] : registry) ids.push_back(id);
  auto recorded = tool_catalog::record(results);
  fsutil::IoResult<> kept = recorded ? tool_catalog::retain(ids) : std::unexpected(recorded.error());
  if (kept) {
    const auto authenticated = std::count_if(results.begin(), results.end(), [](const auto& r) {
      return r.state == proxy::mcp_probe::McpAuthState::Authenticated;
    });
    obs::info(kTarget, "mcp tool catalog refreshed for the desktop tool policy",
              {obs::Field::number("servers", static_cast<std::uint64_t>(authenticated))});
    co_return std::expected<void, ApplyError>{};
  }
  const std::string why = kept.error().message();
  if (auto gone = tool_catalog::invalidate(); !gone) {
    co_return std::unexpected(ApplyError::Io{
        cat("tool catalog not refreshed (", why, ") and could not be invalidated; desktop policy withheld"),
        std::move(gone.error())});
  }
  obs::warn(kTarget, "mcp tool catalog not refreshed; wildcard tool policies are withheld", {{"error", why}});
  report.warn(host_sync::HostWarningKind::ToolCatalog, HostKind::ClaudeDesktop,
              cat("tool catalog not refreshed (", why,
                  "); managed connectors with a wildcard tool policy are withheld until the next successful sync"));
  co_return std::expected<void, ApplyError>{};
}

}  // namespace

host_sync::Task<ApplyResult> refresh_tool_catalog(const host_sync::ApplyContext& ctx, const WriterSources& sources) {
  const mcp_registry::McpRegistry empty;
  const auto& registry = ctx.registry ? *ctx.registry : empty;
  // Claude Desktop has no Linux release: its managed preferences are kept up
  // only where a policy was installed under the system root. The catalogue is
  // the bridge's own and is still kept, since the profiles generated for
  // Desktop and the desktop's list of withheld servers read it.
  if (sources.platform.os == schedule::Os::Linux && !policy_installed(sources.platform)) {
    host_sync::HostSyncReport report;
    if (auto kept = co_await keep_catalog_current(ctx, registry, sources, report); !kept)
      co_return std::unexpected(std::move(kept.error()));
    obs::info(kTarget, "claude desktop managed preferences: not applicable on this platform (no Linux release)");
    co_return report;
  }
  if (auto renewed = co_await sources.refresh_profile(ctx); !renewed) {
    co_return std::unexpected(
        ApplyError::Step{"refresh the bridge profile", CarriedError{renewed.error(), renewed.error()}});
  }
  host_sync::HostSyncReport report;
  if (auto kept = co_await keep_catalog_current(ctx, registry, sources, report); !kept)
    co_return std::unexpected(std::move(kept.error()));
  auto written = refresh_desktop_policy(ctx, registry, sources.platform);
  if (!written) co_return std::unexpected(step_error("mdm refresh", written.error()));
  obs::info(kTarget, "managed policy enforced on sync", {{"written", *written}});
  co_return report;
}

std::expected<void, ApplyError> clear_servers(const host_sync::ApplyContext& ctx,
                                              const desktop_prefs::PrefsPlatform& platform) {
  // Nothing installed means nothing to withdraw; re-installing here would ask for
  // administrator rights on every sync of a machine that never had the policy.
  if (!policy_installed(platform)) {
    obs::debug(kTarget, "no managed policy installed; nothing to clear");
    return {};
  }
  auto written = refresh_desktop_policy(ctx, mcp_registry::McpRegistry{}, platform);
  if (!written) return std::unexpected(step_error("mdm clear", written.error()));
  obs::info(kTarget, "managedMcpServers policy cleared", {{"written", *written}});
  return {};
}

const ClaudeDesktopMdmSync& ClaudeDesktopMdmSync::instance() {
  static const ClaudeDesktopMdmSync sync;
  return sync;
}

host_sync::Task<ApplyResult> ClaudeDesktopMdmSync::apply(const host_sync::ApplyContext& ctx) const {
  const auto sources = WriterSources::for_bridge();
  co_return co_await refresh_tool_catalog(ctx, sources);
}

std::expected<void, ApplyError> ClaudeDesktopMdmSync::clear(const host_sync::ApplyContext& ctx) const {
  return clear_servers(ctx, desktop_prefs::PrefsPlatform::current());
}

}  // namespace veltranquist_bridge::install::mdm::sync
