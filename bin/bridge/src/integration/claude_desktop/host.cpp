// g++ 12 takes the moves of the host error's variant for reads of uninitialised members.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <veltranquist_bridge/integration/claude_desktop/host.hpp>

#include <algorithm>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/install/mdm/desktop_policy.hpp>
#include <veltranquist_bridge/install/mdm/payload.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/integration/app_launch.hpp>
#include <veltranquist_bridge/integration/claude_desktop/readout.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/host_app/generated_profile.hpp>
#include <veltranquist_bridge/machine_root.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc/classify.hpp>

namespace veltranquist_bridge::integration::claude_desktop {

namespace app_launch = integration::app_launch;
using config::cat;

namespace {

constexpr std::string_view kApplication = "Claude";
constexpr std::string_view kTarget = "veltranquist_bridge::integration::claude_desktop";
constexpr std::string_view kDevicePane = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";

HostAppError policy_error(const install::mdm::MdmError& error) {
  return HostAppError::Policy{host_sync::error::CarriedError{error.message(), error.source_message()}};
}

}  // namespace

std::string profile_document(std::string_view profile_uuid, std::string_view payload_uuid,
                             std::string_view policy_body) {
  const std::string_view domain = brand::get().display_name;
  const std::string description = cat("Routes Claude Desktop inference through your ", domain, " gateway.");
  // The payload type below is the same string as kDomain, the preferences domain the readout reads
  // back; if the two parted, the probe would look for the policy where the profile does not put
  // it.
  return host_app::generated_profile::configuration_profile({
      .identifier = "io.veltranquist.bridge.claude-desktop",
      .profile_uuid = profile_uuid,
      .display_name = "veltranquist bridge \xE2\x80\x94 Claude Desktop gateway",
      .description = description,
      .organization = domain,
      .payload_type = "com.anthropic.claudefordesktop",
      .payload_uuid = payload_uuid,
      .payload_display_name = "Claude Desktop \xE2\x80\x94 Inference gateway",
      .payload_body = policy_body,
  });
}

// A failed process listing is handed on as an error instead of an empty hit list, so
// from_enumeration can tell it from Claude Desktop simply not running.
host_app::HostProcesses desktop_processes(const sysproc::ProcessTable& table) {
  auto listed = table.list();
  std::expected<std::vector<sysproc::classify::ProcessHit>, sysproc::SysprocError> hits =
      listed ? std::expected<std::vector<sysproc::classify::ProcessHit>, sysproc::SysprocError>{}
             : std::unexpected(listed.error());
  if (listed) {
    for (const auto& process : *listed) {
      if (auto hit = sysproc::classify::claude_desktop_hit(process)) hits->push_back(std::move(*hit));
    }
    // std::unique drops only adjacent duplicates, so the sort has to come first.
    std::sort(hits->begin(), hits->end());
    hits->erase(std::unique(hits->begin(), hits->end()), hits->end());
  }
  return host_app::HostProcesses::from_enumeration(hits, veltranquist_models::HostAppKind::DesktopApp);
}

std::expected<ProfileInstalled, HostAppError> hand_to_system(const std::filesystem::path& profile,
                                                             const SystemRoot& root, user_alert::CommandRunner& runner,
                                                             install::schedule::Os os) {
  // Checked before the first command, so on another platform the runner is not used. The os
  // parameter lets a caller choose this branch whatever system the code runs on.
  if (os != install::schedule::Os::MacOs) {
    return std::unexpected(HostAppError::Io{fsutil::IoError::other(
        "the configuration profile: not applicable on this platform (Claude Desktop has no Linux release)")});
  }
  const std::string open = root.resolve("/usr/bin/open").string();
  auto opened = runner.run({open, {profile.string()}});
  // Two failures are kept apart: the command could not be run, or it ran and reported no success.
  // Either one ends the call before the pane is opened.
  if (!opened) return std::unexpected(HostAppError::Io{fsutil::IoError(opened.error(), opened.error().message())});
  if (!opened->success())
    return std::unexpected(HostAppError::Io{fsutil::IoError::other("could not open the configuration profile")});
  // By now the profile has been handed over, so a pane that does not open is logged and the call
  // still succeeds. The log entry carries the run's outcome if the command ran, otherwise the
  // error that kept it from running.
  auto pane = runner.run({open, {std::string(kDevicePane)}});
  if (!pane || !pane->success()) {
    obs::warn(kTarget, "could not open the Device Management pane",
              {{"pane", pane ? pane->to_string() : pane.error().message()}});
  }
  // Success here means only that the profile was offered; the user still has to approve it, hence
  // the warning with the remaining steps.
  return ProfileInstalled::with_warning(
      "Approve within 8 minutes in System Settings \xE2\x80\xBA General \xE2\x80\xBA Device Management \xE2\x86\x92 "
      "Claude Desktop profile \xE2\x86\x92 Install, then relaunch Claude Desktop.");
}

const ClaudeDesktopHost& ClaudeDesktopHost::instance() {
  static const ClaudeDesktopHost app;
  return app;
}

std::unique_ptr<HostAppSnapshot> ClaudeDesktopHost::probe(const ProbeEnv& env) const {
  const auto desired = ProbeEnv::desired_for(env, *this);
  // The desired profile may be missing; the null pointer then limits policy_keys to its built-in
  // keys, and the current policy is still read.
  auto read = managed_policy_readout(policy_keys(desired ? &*desired : nullptr));
  host_app::probe::ProfileReadout readout;
  if (read.source) readout.source = read.source->string();
  // A read error arrives with empty maps and is passed on as part of the readout, so the probe
  // goes on and still collects the processes.
  readout.error = std::move(read.read_error);
  readout.shown = std::move(read.shown);
  readout.compared = std::move(read.compared);
  return host_app::probe::finish_probe(*this, env, std::move(readout),
                                       desktop_processes(sysproc::system_process_table()), true);
}

std::expected<drift::DesiredProfile, HostAppError> ClaudeDesktopHost::desired(const HostProfileInputs& inputs) const {
  auto profile = reg_profile::desired(inputs);
  if (!profile) return std::unexpected(policy_error(profile.error()));
  return std::move(*profile);
}

AppInstallState ClaudeDesktopHost::app_installed(const ProbeEnv&) const {
  return app_launch::application_install_state(kApplication, app_launch::LocatorEnv::current());
}

bool is_app_installed() {
  return app_launch::application_install_state(kApplication, app_launch::LocatorEnv::current()) ==
         AppInstallState::Installed;
}

std::expected<GeneratedProfile, HostAppError> ClaudeDesktopHost::generate_profile(
    const HostProfileInputs& inputs) const {
  // The pair comes payload first, while profile_document takes the profile UUID first. Both are
  // strings, so a swap would compile and exchange the two identifiers unnoticed.
  auto [payload_uuid, profile_uuid] = host_app::generated_profile::profile_uuids();
  auto policy = install::mdm::desktop_policy::desktop_policy(inputs, std::nullopt);
  // A policy that cannot be built is reported here as invalid data under Io, whereas desired
  // reports the same failure as a Policy error.
  if (!policy) return std::unexpected(HostAppError::Io{file_ops::invalid_data(policy.error().message())});
  const std::string document =
      profile_document(profile_uuid, payload_uuid, install::mdm::payload::plist_body(*policy, "        "));
  // The file name is fixed, not derived from the UUIDs; the returned path is what a caller can
  // give to install_profile.
  auto path = config::paths::dirs::write_persistent_profile(kProfileFile, document);
  if (!path) return std::unexpected(HostAppError::Io{path.error()});
  // The UUIDs are moved out last, once the document that contains them has been built.
  return GeneratedProfile{path->string(), document.size(), std::move(payload_uuid), std::move(profile_uuid)};
}

std::expected<ProfileInstalled, HostAppError> ClaudeDesktopHost::install_profile(
    const std::filesystem::path& profile) const {
  user_alert::PosixCommandRunner runner;
  // The os argument is left at its default, kRunningOs, so outside macOS this returns an Io error
  // without running a command.
  return hand_to_system(profile, machine_root::current(), runner);
}

// A configuration profile cannot be installed without the user.
std::expected<ProfileInstalled, HostAppError> ClaudeDesktopHost::install_profile_unattended(
    const std::filesystem::path&) const {
  return std::unexpected(
      HostAppError::NeedsPrompt{"a configuration profile is approved by the user in System Settings; use Repair"});
}

std::expected<ProfileRemoval, HostAppError> ClaudeDesktopHost::remove_profile() const {
  // Claude Desktop has no Linux release, so no configuration profile was ever handed over here.
  if constexpr (install::kRunningOs == install::schedule::Os::Linux)
    return ProfileRemoval(ProfileRemoval::NothingToRemove{});
  // Nothing is removed here: Manual only carries the instruction for the user to follow.
  return ProfileRemoval(ProfileRemoval::Manual{
      "Remove the Claude Desktop configuration profile under System Settings \xE2\x80\xBA General \xE2\x80\xBA Device "
      "Management."});
}

std::expected<void, HostAppError> ClaudeDesktopHost::open() const {
  return integration::host_app::open_application(kApplication);
}

std::expected<void, HostAppError> ClaudeDesktopHost::quit() const {
  user_alert::PosixCommandRunner runner;
  const SystemRoot root = machine_root::current();
  // osascript gets a one-line script after -e; the inner quotes belong to the script and mark the
  // application's name as a string.
  auto ran = runner.run({root.resolve("/usr/bin/osascript").string(), {"-e", cat("quit app \"", kApplication, "\"")}});
  if (!ran) return std::unexpected(HostAppError::Io{fsutil::IoError(ran.error(), ran.error().message())});
  if (!ran->success()) {
    // A run ended by a signal is shown as -1 in place of its code; a plain exit with 1 gives
    // "failed to quit Claude (exit 1)".
    return std::unexpected(HostAppError::Io{
        fsutil::IoError::other(cat("failed to quit ", kApplication, " (exit ", ran->signalled ? -1 : ran->code, ")"))});
  }
  return {};
}

}  // namespace veltranquist_bridge::integration::claude_desktop
