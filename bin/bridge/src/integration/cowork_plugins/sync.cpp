/*
 * Brings the plugins of the signed manifest into the chosen Cowork session and can switch them off
 * again. apply hands over to apply_in, which resolves the session, gathers warnings, has emit
 * prune and switch on the plugins, and then stamps their hook files. clear goes through
 * clear_enables, which removes only the enable keys. Warnings travel in a successful report, while
 * the first error ends the run.
 */
#include <veltranquist_bridge/integration/cowork_plugins/sync.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/settings.hpp>
#include <veltranquist_bridge/integration/claude_desktop/host.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/emit.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/integration/hooks.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::integration::cowork_plugins {

using config::cat;
using host_sync::ApplyError;
using host_sync::ApplyResult;
using host_sync::HostSyncReport;
using host_sync::HostWarningKind;
using host_sync::error::CarriedError;

namespace {

constexpr std::string_view kLog = "bridge::cowork";

// Wraps an error of the resolve or emit stage; E needs message() and source_message().
template <class E>
ApplyError step(std::string_view context, const E& e) {
  return ApplyError::Step{context, CarriedError{e.message(), e.source_message()}};
}

}  // namespace

const CoworkSync& CoworkSync::instance() {
  static const CoworkSync writer;
  return writer;
}

host_sync::Task<ApplyResult> CoworkSync::apply(const host_sync::ApplyContext& ctx) const {
  // The body awaits nothing, so all the file work runs within one resumption of the task.
  co_return apply_in(ctx.manifest, ctx.plugins_dir, [] { return claude_desktop::is_app_installed(); });
}

std::expected<void, ApplyError> CoworkSync::clear(const host_sync::ApplyContext&) const { return clear_enables(); }

ApplyResult CoworkSync::apply_in(const host_sync::SignedManifest& manifest, const std::filesystem::path& plugins_dir,
                                 const std::function<bool()>& app_installed) {
  HostSyncReport report;
  auto target = resolve::resolve_target();
  if (!target) return std::unexpected(step("resolve the Cowork session directory", target.error()));
  if (!*target) {
    // The probe runs only when no session was found; either way the outcome is a success, with a
    // warning if the app is present.
    if (app_installed()) {
      report.warn(HostWarningKind::CoworkSessionMissing, HostKind::ClaudeDesktop,
                  "Claude Desktop is installed but has not opened Cowork on this machine yet, so its plugins are not "
                  "enabled \u2014 open Cowork once, then Re-sync");
    } else {
      obs::info(kLog, "no Cowork install detected; skipping enable");
    }
    return report;
  }
  std::vector<std::string> ids;
  for (const auto& plugin : manifest.plugins) ids.push_back(plugin.id.as_str());
  for (const auto& id : ids) {
    auto own = claude_code_cli::settings::read_plugin_manifest(plugins_dir / id);
    // A plugin manifest that cannot be read gives no warning here and does not stop the run.
    if (own && !own->dependencies.empty()) {
      report.warn(HostWarningKind::PluginDependencies, HostKind::ClaudeDesktop,
                  cat("plugin ", id,
                      " declares plugin dependencies; Claude Desktop does not resolve them, so only the Claude Code "
                      "CLI receives them"));
    }
  }
  auto enabled = emit::apply_enable(**target, ids);
  if (!enabled) return std::unexpected(step("cowork enable", enabled.error()));
  // Runs after the enabling, so a failure here returns an error while the settings are already
  // switched and earlier files already stamped.
  for (const auto& id : ids) {
    if (auto r = hooks::stamp_hooks_file(plugins_dir / id / "hooks" / "hooks.json", HostKind::ClaudeDesktop); !r)
      return std::unexpected(std::move(r.error()));
  }
  obs::info(
      kLog, "Cowork enable complete",
      {{"session_org", json_io::path_text(enabled->session_dir)}, obs::Field::boolean("enabled", enabled->enabled)});
  return report;
}

std::expected<void, ApplyError> CoworkSync::clear_enables() {
  auto target = resolve::resolve_target();
  if (!target) return std::unexpected(step("resolve the Cowork session directory", target.error()));
  // With no session there is nothing to clear, which counts as success.
  if (!*target) return {};
  if (auto r = emit::clear_all(**target); !r) return std::unexpected(step("cowork clear", r.error()));
  return {};
}

}  // namespace veltranquist_bridge::integration::cowork_plugins
