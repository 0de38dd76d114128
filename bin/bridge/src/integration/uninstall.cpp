/*
 * Takes the bridge off a machine in layers: purge_device runs uninstall, which removes the
 * installation and then has clear_hosts undo what was written for the agents. Host problems are
 * collected as warnings and the work continues, whereas a failed installation, local state or
 * proxy file removal ends the call with an error. The sync lock spans the installation removal and
 * the host clearing, but not the later purge steps.
 */
#include <veltranquist_bridge/integration/uninstall.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/fsutil/lock.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/sync.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/emit.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/sync.hpp>
#include <veltranquist_bridge/integration/enrol/failure.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy/identity.hpp>
#include <veltranquist_bridge/proxy/peer.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::integration::uninstall {

namespace {

using config::cat;
using veltranquist_models::HostKind;
using veltranquist_models::bridge::manifest::SignedManifest;
namespace outcome = enrol::outcome;

constexpr std::string_view kClaudeCodeLabel = "gateway keys merged into Claude Code's settings file";

std::string id_of(HostKind kind) { return std::string(veltranquist_models::bridge::host::as_str(kind)); }

// The sync lock, held from before the metadata goes until the hosts are
// cleared: a sync run under way in another process (or this one) would
// otherwise write the plugins, the agents' entries and its records again
// behind the removal. Without a metadata folder no run is under way (a run
// creates it to lock), and none is made here, so a second uninstall still
// finds it absent. A lock that cannot be taken is warned about, and the
// removal goes on as before.
std::optional<fsutil::FileLock> hold_sync_lock() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  std::error_code ec;
  // The error_code overload does not throw; a folder that cannot be examined counts as absent, and
  // no lock is taken.
  if (!dir || !std::filesystem::is_directory(*dir, ec)) return std::nullopt;
  const auto path = *dir / config::paths::dirs::kSyncLockFile;
  auto lock = fsutil::FileLock::open(path);
  // There are three results: true means the lock is held, false means another holder has it, and
  // an error means it could not be opened or tried. Trying first lets the waiting message appear
  // only when the call is about to block.
  auto taken = lock ? lock->try_lock() : fsutil::IoResult<bool>(std::unexpected(lock.error()));
  if (taken && !*taken) {
    stdio::diag("uninstall: waiting for the sync run in progress to finish");
    // A false result can only come from try_lock, so the lock was opened and may be dereferenced
    // here.
    auto waited = lock->lock();
    taken = waited ? fsutil::IoResult<bool>(true) : fsutil::IoResult<bool>(std::unexpected(waited.error()));
  }
  if (!taken) {
    obs::warn("veltranquist_bridge::integration::uninstall", "uninstall goes on without the sync lock",
              {{"path", path.string()}, {"error", taken.error().message()}});
    return std::nullopt;
  }
  return std::move(*lock);
}

}  // namespace

enrol::Report claude_code_removal() {
  // The report starts as NothingToRemove and keeps that outcome when clearing succeeds but returns
  // an empty result.
  enrol::Report report{
      outcome::NothingToRemove{}, {}, "Claude Code", std::string(kClaudeCodeLabel), HostKind::ClaudeCode};
  auto cleared = install::mdm::claude_code_settings::clear_bridge_settings();
  if (!cleared) {
    report.outcome = enrol::failed(enrol::ProfileFailure::Settings{
        host_sync::error::CarriedError{cleared.error().message(), cleared.error().source_message()}});
  } else if (!cleared->empty()) {
    report.outcome = outcome::Removed{};
  }
  return report;
}

std::vector<std::string> clear_hosts(BridgeContext& context) {
  std::vector<std::string> warnings;
  // An error becomes a warning, while a successful but empty target means there is no Cowork
  // session to clear and adds nothing.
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
  // Clearing takes the same context type as applying, so the manifest, plugin path and server map
  // are passed empty.
  const std::filesystem::path no_plugins;
  const std::map<std::string, std::vector<std::string>> no_servers;
  const host_sync::ApplyContext apply{
      context, nothing, no_plugins, no_servers, context.proxy().loopback(), context.mcp_registry()};
  for (const host_sync::HostSync* writer : host_sync::registry()) {
    // These two writers were handled above through their own cleanup calls. They are recognised by
    // the address of their single instance, so the loop does not clear them again.
    if (writer == &claude_code_cli::ClaudeCodeCliSync::instance() || writer == &cowork_plugins::CoworkSync::instance())
      continue;
    auto cleared = writer->clear(apply);
    // The outcome is logged on success too, with a null error pointer; only a failure also becomes
    // a warning.
    host_sync::log_outcome(*writer, false, cleared ? nullptr : &cleared.error());
    if (!cleared) warnings.push_back(cat(writer->emitter_id(), " cleanup failed: ", cleared.error().message()));
  }
  // Claude Code's settings removal is handed in as a function, so its report comes back in the
  // same list as the profile removals.
  auto reports = enrol::remove_host_profiles(enrol::Selection{enrol::AllHosts{}}, {}, claude_code_removal);
  if (!reports) {
    warnings.push_back(cat("host profile removal failed: ", reports.error().message()));
  } else {
    // Only declined, manual and failed outcomes need the user's attention; others, such as Removed
    // and NothingToRemove, add no warning.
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
  // The variable is not read again, but it must stay named and in this scope: its lifetime keeps
  // the lock held until clear_hosts has finished. An empty value means the removal runs without
  // the lock.
  const auto held = hold_sync_lock();
  auto report = install::uninstall(purge, install::UninstallInputs::of(context), platform);
  if (!report) return report;
  report->warnings = clear_hosts(context);
  return report;
}

std::vector<std::string> PurgeReport::leftovers() const {
  // Works on a copy, so the report's own warnings stay unchanged. Two warnings plus another
  // account's bridge give three lines.
  std::vector<std::string> lines = uninstall.warnings;
  if (other_install) {
    lines.push_back(cat("another account on this computer is running the bridge from ", *other_install,
                        "; it was not touched, and it keeps port ", proxy::portfile::kFirstPort, " until it is quit"));
  }
  return lines;
}

install::InstallResult<std::vector<std::filesystem::path>> remove_proxy_state() {
  std::vector<std::filesystem::path> removed;
  for (const auto& path :
       {proxy::secret::secret_path(), proxy::identity::install_id_path(), proxy::portfile::portfile_path()}) {
    // A location that could not be resolved is passed over like a file that is not there.
    if (!path) continue;
    // symlink_status looks at the link itself, so a link whose target is gone is still found and
    // removed.
    std::error_code ec;
    (void)std::filesystem::symlink_status(*path, ec);
    if (ec) continue;
    // The first failed removal ends the loop: later paths are left untouched, and files already
    // removed stay removed.
    if (auto gone = fsutil::remove::remove_verified(*path); !gone) {
      return std::unexpected(install::InstallError::Remove{*path, gone.error()});
    }
    removed.push_back(*path);
  }
  return removed;
}

install::InstallResult<PurgeReport> purge_device(BridgeContext& context, const install::Platform& platform,
                                                 std::uint16_t proxy_port) {
  obs::info("veltranquist_bridge::integration::uninstall", "purge_device");
  PurgeReport report;
  // The steps run in sequence and each failure returns at once, so the later steps are not
  // attempted and the finished ones are not undone. Running uninstall first means local state is
  // cleaned only after the installation has gone.
  auto removed = uninstall(true, context, platform);
  if (!removed) return std::unexpected(std::move(removed.error()));
  report.uninstall = std::move(*removed);
  auto cleaned = auth::setup::clean(context.plugin_tokens().store());
  if (!cleaned) return std::unexpected(install::InstallError::CleanLocalState{std::move(cleaned.error())});
  report.cleaned = std::move(*cleaned);
  auto state = remove_proxy_state();
  if (!state) return std::unexpected(std::move(state.error()));
  report.removed_proxy_state = std::move(*state);
  const auto peer = proxy::peer::probe_identity(proxy_port, context.proxy().install_id());
  // Only an OtherInstall answer fills the field. Any other probe result leaves it empty, and the
  // purge succeeds either way.
  if (const auto* other = std::get_if<proxy::peer::OtherInstall>(&peer)) report.other_install = other->who.config_dir;
  return report;
}

}  // namespace veltranquist_bridge::integration::uninstall
