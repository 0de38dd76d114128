// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/apply/hosts.hpp>

#include <algorithm>

#include <veltranquist_bridge/gateway/manifest_hosts.hpp>
#include <veltranquist_bridge/install/mdm/policy_mcp.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/error/apply_failed.hpp>

namespace veltranquist_bridge::sync::apply::hosts {

namespace {
constexpr std::string_view kTarget = "bridge::sync::host";
namespace mh = gateway::manifest_hosts;
}  // namespace

// Gathers the registry's applications that this writer serves and asks each, through one shared
// probe environment, for its install state. The search stops at the first application that is in
// any state other than NotInstalled.
bool app_absent(const HostSync& writer, BridgeContext& ctx) {
  std::vector<const integration::host_app::HostApp*> served;
  for (const auto* app : integration::registry::host_apps())
    if (writer.serves(app->id())) served.push_back(app);
  // all_of is true for an empty list, so without this line a writer that serves no registered
  // application would count as absent.
  if (served.empty()) return false;
  const auto env = integration::host_app::ProbeEnv::for_bridge(ctx);
  return std::all_of(served.begin(), served.end(), [&](const auto* app) {
    return app->app_installed(env) == verdict::AppInstallState::NotInstalled;
  });
}

runtime::Task<PassResult> run_pass(const host_sync::ApplyContext& ctx, std::span<const HostSync* const> writers,
                                   const AppAbsent& absent, const Progress& progress) {
  PassResult out;
  for (const auto& [skill, host] : mh::unknown_skill_hosts(ctx.manifest.skills))
    obs::warn(kTarget, "skill targets a host id this bridge does not know; no host receives it under that id",
              {{"skill", skill}, {"host", host}});

  std::set<HostKind> failed;
  std::set<HostKind> enabled_kinds;
  std::set<HostKind> all_kinds;
  const std::uint64_t total = writers.size();
  std::uint64_t position = 0;
  for (const HostSync* writer : writers) {
    const HostKind kind = writer->host_kind();
    const std::string host_id(veltranquist_models::bridge::host::as_str(kind));
    // The position rises before it is reported, so with 5 writers the reports run from 1 of 5 to 5
    // of 5, and skipped writers count too.
    progress(progress::SyncProgress{"hosts", host_id, ++position, total});
    all_kinds.insert(kind);
    const bool enabled = host_sync::enabled_for(*writer, ctx.manifest.enabled_hosts);
    // Absence is asked only for enabled writers. A disabled one goes on to clear even when its
    // application is not installed.
    if (enabled && absent(*writer)) {
      obs::info(kTarget, "host app not installed; settings not written", {{"host", host_id}});
      out.absent.insert(kind);
      // Leaving here keeps the kind out of enabled_kinds and bypasses apply, clear and the outcome
      // log.
      continue;
    }
    if (enabled) enabled_kinds.insert(kind);
    std::optional<ApplyError> error;
    if (enabled) {
      auto applied = co_await writer->apply(ctx);
      if (applied)
        out.warnings.insert(out.warnings.end(), applied->warnings.begin(), applied->warnings.end());
      else
        error = std::move(applied.error());
    } else if (auto cleared = writer->clear(ctx); !cleared) {
      error = std::move(cleared.error());
    }
    host_sync::log_outcome(*writer, enabled, error ? &*error : nullptr);
    if (error) {
      out.failures.push_back(host_sync::host_failure(*writer, *error));
      failed.insert(kind);
    }
  }
  // enabled_kinds is filled before apply runs, so this warning is also given when the apply
  // failed.
  if (enabled_kinds.contains(HostKind::ClaudeDesktop) && ctx.registry)
    install::mdm::policy_mcp::warn_withheld_without_policy(*ctx.registry);
  // Kinds are judged after the whole loop because several writers may share one. If one writer of
  // a kind succeeds and another fails, the kind is in both enabled_kinds and failed, and gets no
  // evidence.
  for (HostKind kind : all_kinds)
    if (enabled_kinds.contains(kind) && !out.absent.contains(kind) && !failed.contains(kind))
      out.evidence_kinds.push_back(kind);
  co_return out;
}

}  // namespace veltranquist_bridge::sync::apply::hosts
