#include <veltranquist_bridge/integration/uninstall.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/sync.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/emit.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/sync.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::integration::uninstall {

namespace {

using config::cat;
using veltranquist_models::HostKind;
using veltranquist_models::bridge::manifest::SignedManifest;
namespace outcome = enrol::outcome;

constexpr std::string_view kClaudeCodeLabel = "gateway keys merged into Claude Code's settings file";

std::string id_of(HostKind kind) { return std::string(veltranquist_models::bridge::host::as_str(kind)); }

}  // namespace

enrol::Report claude_code_removal() {
  enrol::Report report{outcome::NothingToRemove{}, {}, "Claude Code", std::string(kClaudeCodeLabel), HostKind::ClaudeCode};
  auto cleared = install::mdm::claude_code_settings::clear_bridge_settings();
  if (!cleared) {
    report.outcome = enrol::failed(
        enrol::ProfileFailure::Settings{host_sync::error::CarriedError{cleared.error().message(), cleared.error().source_message()}});
  } else if (!cleared->empty()) {
    report.outcome = outcome::Removed{};
  }
  return report;
}

std::vector<std::string> clear_hosts(BridgeContext& context) {
  std::vector<std::string> warnings;
  if (auto target = cowork_plugins::resolve::resolve_target(); !target) {
    warnings.push_back(cat("Cowork session could not be resolved: ", target.error().message()));
  } else if (*target) {
    if (auto cleared = cowork_plugins::emit::clear_all(**target); !cleared)
      warnings.push_back(cat("Cowork enable-key cleanup failed: ", cleared.error().message()));
  }
  if (auto cleared = claude_code_cli::ClaudeCodeCliSync::instance().clear_owned(); !cleared)
    warnings.push_back(cat("Claude Code CLI cleanup failed: ", cleared.error().message()));
  // Every other writer, suppressed ones too: a profile removal alone leaves the
  // writers' entries (and the host tokens in them) in the agents' files.
  const SignedManifest nothing{};
  const std::filesystem::path no_plugins;
  const std::map<std::string, std::vector<std::string>> no_servers;
  const host_sync::ApplyContext apply{context, nothing, no_plugins, no_servers, context.proxy().loopback(),
                                      context.mcp_registry()};
  for (const host_sync::HostSync* writer : host_sync::registry()) {
    if (writer == &claude_code_cli::ClaudeCodeCliSync::instance() || writer == &cowork_plugins::CoworkSync::instance())
      continue;
    auto cleared = writer->clear(apply);
    host_sync::log_outcome(*writer, false, cleared ? nullptr : &cleared.error());
    if (!cleared) warnings.push_back(cat(writer->emitter_id(), " cleanup failed: ", cleared.error().message()));
  }
  auto reports = enrol::remove_host_profiles(enrol::Selection{enrol::AllHosts{}}, {}, claude_code_removal);
  if (!reports) {
    warnings.push_back(cat("host profile removal failed: ", reports.error().message()));
  } else {
    for (const auto& r : *reports) {
      if (std::holds_alternative<outcome::Declined>(r.outcome)) {
        warnings.push_back(cat(id_of(r.kind), ": administrator approval declined; its profile is still installed"));
      } else if (const auto* manual = std::get_if<outcome::Manual>(&r.outcome)) {
        warnings.push_back(cat(id_of(r.kind), ": ", manual->instruction));
      } else if (const auto* failed = std::get_if<outcome::Failed>(&r.outcome)) {
        warnings.push_back(cat(id_of(r.kind), ": profile removal failed: ", failed->failure->message()));
      }
    }
  }
  for (const auto& w : warnings) stdio::diag("warning: " + w);
  return warnings;
}

install::InstallResult<install::UninstallReport> uninstall(bool purge, BridgeContext& context,
                                                           const install::Platform& platform) {
  auto report = install::uninstall(purge, install::UninstallInputs::of(context), platform);
  if (!report) return report;
  report->warnings = clear_hosts(context);
  return report;
}

}  // namespace veltranquist_bridge::integration::uninstall
