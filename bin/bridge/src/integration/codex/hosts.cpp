/*
 * Finds, installs and removes the configuration that Codex takes from the machine, for both the
 * desktop app and the command-line tool. Probing walks the managed sources in order of precedence
 * and passes the first one that answers to the profile reader. Installing starts from a generated
 * profile file: on Linux its TOML is unpacked and written to the managed configuration file,
 * elsewhere the file is handed to the system for the user to approve. Writing and removing first
 * check that the file there is the bridge's, and ask for administrator rights only after a plain
 * attempt was denied.
 */
#include <veltranquist_bridge/integration/codex/hosts.hpp>

#include <vector>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/store/plist.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/install/elevation.hpp>
#include <veltranquist_bridge/install/elevation/protocol.hpp>
#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/integration/app_launch.hpp>
#include <veltranquist_bridge/integration/codex/profile.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/machine_root.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/sysproc/classify.hpp>
#include <veltranquist_json/white_space.hpp>

namespace veltranquist_bridge::integration::codex::hosts {

namespace app_launch = integration::app_launch;
namespace plist = config::store::plist;
using config::cat;
using host_app::probe::ProfileReadout;

namespace {

constexpr std::string_view kApplication = "Codex";
constexpr std::string_view kPreferencesFile = "com.openai.codex.plist";

// Where Codex's installers put the command, after PATH.
std::vector<std::filesystem::path> command_dirs(const app_launch::LocatorEnv& env) {
  // These are candidates only; nothing here checks that they exist. The home and application-data
  // entries are left out when the environment does not give those folders.
  std::vector<std::filesystem::path> dirs{"/opt/homebrew/bin", "/usr/local/bin"};
  if (env.home) {
    dirs.push_back(*env.home / ".npm-global" / "bin");
    dirs.push_back(*env.home / ".bun" / "bin");
    dirs.push_back(*env.home / "scoop" / "shims");
  }
  if (env.appdata) dirs.push_back(*env.appdata / "npm");
  return dirs;
}

std::string trim(std::string_view s) { return std::string(veltranquist_json::trim_white_space(s)); }

// The TOML text a managed-preferences file carries under "config_toml_base64";
// none when the file, the key, the Base64 or the UTF-8 does not hold up.
// (macOS reads the key with plutil; the bridge reads the XML itself.)
std::optional<std::string> managed_preferences_toml(const std::filesystem::path& file) {
  auto text = fsutil::read_optional(file);
  // A file that cannot be read is treated like a missing one, so the search in
  // read_profile_sources moves on to the next source.
  if (!text || !*text) return std::nullopt;
  auto root = plist::parse(**text);
  if (!root) return std::nullopt;
  const auto* dict = root->get<plist::Dict>();
  if (!dict) return std::nullopt;
  const auto it = dict->find("config_toml_base64");
  if (it == dict->end() || !it->second.get<std::string>()) return std::nullopt;
  // White space is trimmed at both ends because the text of an XML element often carries line
  // breaks and indentation around the value.
  auto bytes = base64::decode_standard(trim(*it->second.get<std::string>()));
  if (!bytes) return std::nullopt;
  std::string toml(bytes->begin(), bytes->end());
  if (!sysproc::is_valid_utf8(toml)) return std::nullopt;
  return toml;
}

std::unique_ptr<HostAppSnapshot> probe_as(const integration::HostApp& host, const ProbeEnv& env,
                                          veltranquist_models::HostAppKind kind) {
  // The app and the command-line tool get the same readout and the same process search; only the
  // host and its kind tell the two snapshots apart.
  auto readout = read_profile_sources(machine_root::current(), *environment::current());
  const auto processes = host_app::HostProcesses::from_enumeration(
      sysproc::classify::find_processes("codex", {"\\programs\\codex\\"}), kind);
  return host_app::probe::finish_probe(host, env, std::move(readout), processes);
}

}  // namespace

ProfileReadout read_profile_sources(const SystemRoot& root, const environment::Environment& env) {
  std::vector<std::filesystem::path> preferences;
  // The user's own preferences go first, so they win over the machine-wide file of the same name.
  // Without a known user only the machine-wide one is tried.
  if (env.user) preferences.push_back(root.resolve("/Library/Managed Preferences") / *env.user / kPreferencesFile);
  preferences.push_back(root.resolve("/Library/Managed Preferences") / kPreferencesFile);
  for (const auto& file : preferences) {
    // The first file that yields TOML text ends the search, even if that text then fails to parse:
    // the error travels in the readout. Sources are never merged.
    if (auto toml = managed_preferences_toml(file)) return profile::read_profile_keys(*toml, file.string());
  }
  // Codex's Linux release reads its managed layer from this file instead.
  std::vector<std::filesystem::path> files{root.resolve(install::elevation::kCodexManagedConfig)};
  // A path from the environment replaces the default and is used as given, not resolved under the
  // root.
  files.push_back(env.codex_system_config ? std::filesystem::path(*env.codex_system_config)
                                          : root.resolve("/etc/codex/config.toml"));
  for (const auto& file : files) {
    auto text = fsutil::read_optional(file);
    // An unreadable file stops the search. Going on would present a source of lower precedence as
    // the one in force.
    if (!text) {
      ProfileReadout failed;
      failed.source = file.string();
      failed.error = cat(file.string(), ": ", text.error().message());
      return failed;
    }
    // A missing file gives an empty optional and the loop goes on, whereas a file that exists but
    // is empty is read and ends the search.
    if (*text) return profile::read_profile_keys(**text, file.string());
  }
  // No source answered: the readout has no source, no error and no keys.
  return {};
}

namespace {

constexpr std::string_view kManagedConfigPrompt =
    "Bridge needs administrator privileges to install the Codex managed configuration.";
constexpr std::string_view kManagedConfigRemovePrompt =
    "Bridge needs administrator privileges to remove the Codex managed configuration.";

bool bridge_managed_config(std::string_view text, const std::string& label) {
  // The readout holds just the keys listed in kProfileKeys, so both keys tested below have to stay
  // in that list, and render_config_toml has to keep writing them. Otherwise the bridge would no
  // longer recognise its own file, and would refuse to replace or remove it.
  const auto readout = profile::read_profile_keys(text, label);
  // Text that does not parse cannot be shown to be the bridge's, so it is treated as someone
  // else's.
  if (readout.error) return false;
  const auto provider = readout.compared.find("model_provider");
  // Both marks are needed: a file that names the provider but has no credential command is not
  // claimed.
  return provider != readout.compared.end() && provider->second.find("veltranquist") != std::string::npos &&
         readout.compared.contains("model_providers.veltranquist.auth.command");
}

// The TOML text of a generated configuration profile: its payload's
// "config_toml_base64".
std::optional<std::string> profile_toml(const std::filesystem::path& profile) {
  // Undoes what profile::mobileconfig builds: root dictionary, "PayloadContent" array, first
  // payload, Base64 text. The key name has to match on both sides.
  auto text = fsutil::read_optional(profile);
  if (!text || !*text) return std::nullopt;
  auto root = plist::parse(**text);
  if (!root || !root->get<plist::Dict>()) return std::nullopt;
  const auto& outer = *root->get<plist::Dict>();
  const auto content = outer.find("PayloadContent");
  // The emptiness test has to come before front() below, which is undefined on an empty array.
  // Payloads after the first are not looked at.
  if (content == outer.end() || !content->second.get<plist::Array>() || content->second.get<plist::Array>()->empty())
    return std::nullopt;
  const auto* payload = content->second.get<plist::Array>()->front().get<plist::Dict>();
  if (!payload) return std::nullopt;
  const auto it = payload->find("config_toml_base64");
  if (it == payload->end() || !it->second.get<std::string>()) return std::nullopt;
  auto bytes = base64::decode_standard(trim(*it->second.get<std::string>()));
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// The steps carried out by the program run with administrator rights; a
// dismissed prompt is the user's no.
std::expected<void, HostAppError> elevated(std::vector<install::elevation::RequestedStep> steps,
                                           std::string_view prompt) {
  namespace el = install::elevation;
  auto done = el::run_elevated_steps(std::move(steps), prompt);
  if (done) return {};
  // Just one failure becomes Declined: a privileged run that the user cancelled. Any other failure
  // keeps its message and the message of its cause.
  const auto* refused = done.error().as<el::ElevationFailure::Privileged>();
  if (refused != nullptr && refused->error.is<el::ElevationError::UserCancelled>())
    return std::unexpected(HostAppError::Declined{});
  return std::unexpected(HostAppError::Elevation{{done.error().message(), done.error().source_message()}});
}

}  // namespace

std::expected<ProfileInstalled, HostAppError> install_managed_config(const std::filesystem::path& profile,
                                                                     const SystemRoot& root) {
  // The profile is unpacked before the target is touched, so a bad profile file changes nothing on
  // the machine.
  auto toml = profile_toml(profile);
  if (!toml) {
    return std::unexpected(
        HostAppError::Io{fsutil::IoError::other(cat(profile.string(), ": no Codex configuration in the profile"))});
  }
  // The same constant is resolved in read_profile_sources and remove_managed_config, so the file
  // written here is the one that is probed and removed later.
  const std::filesystem::path target = root.resolve(install::elevation::kCodexManagedConfig);
  // The managed layer is one file for the whole machine: one an administrator put there
  // is their policy, and replacing it would lose it for good.
  auto existing = fsutil::read_optional_bytes(target);
  if (!existing) return std::unexpected(HostAppError::Io{existing.error()});
  // A missing or blank file may be filled and the bridge's own may be replaced, which lets an
  // install be repeated. Anything else is refused here, before a folder is made or a prompt is
  // shown.
  if (*existing && !trim(**existing).empty() && !bridge_managed_config(**existing, target.string())) {
    return std::unexpected(HostAppError::Io{fsutil::IoError::other(
        cat(target.string(), " holds a Codex managed configuration the bridge did not write; not replacing it"))});
  }
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  // A failure to make the folder is folded into the same result as a failed write, so being denied
  // either one leads to the elevated path below.
  auto written = ec ? fsutil::IoResult<>(std::unexpected(fsutil::IoError(ec, ec.message())))
                    : fsutil::atomic_write_0644(target, *toml);
  if (written) return ProfileInstalled{};
  // Administrator rights would not help with other failures, such as a full disk, so those are
  // returned without a prompt.
  if (!written.error().is(std::errc::permission_denied)) return std::unexpected(HostAppError::Io{written.error()});
  // A folder of the system's: the program puts the file in itself, run with
  // administrator rights, and reports what it verified.
  auto staging = install::elevation::StagingDir::make("veltranquist-codex");
  if (!staging) return std::unexpected(HostAppError::Io{staging.error()});
  // The elevated step gets this path and not the text, so the staging folder has to stay in scope
  // until elevated() has returned.
  const std::filesystem::path staged = staging->path() / "managed_config.toml";
  if (auto w = fsutil::atomic_write_0644(staged, *toml); !w) return std::unexpected(HostAppError::Io{w.error()});
  if (auto done = elevated({install::elevation::install_step(staged, target)}, kManagedConfigPrompt); !done)
    return std::unexpected(std::move(done.error()));
  return ProfileInstalled{};
}

std::expected<ProfileRemoval, HostAppError> remove_managed_config(const SystemRoot& root) {
  const std::filesystem::path target = root.resolve(install::elevation::kCodexManagedConfig);
  auto text = fsutil::read_optional(target);
  if (!text) return std::unexpected(HostAppError::Io{text.error()});
  // Ownership is checked before the removal is tried, so a foreign file never leads to a prompt. A
  // file that cannot be read is an error above, because its owner is unknown.
  if (!*text || !bridge_managed_config(**text, target.string()))
    return ProfileRemoval(ProfileRemoval::NothingToRemove{});
  auto gone = fsutil::remove::remove_verified(target);
  if (gone) return ProfileRemoval(ProfileRemoval::Removed{target.string()});
  // As with installing, only a denied permission is worth a second attempt with administrator
  // rights.
  if (!gone.error().is(std::errc::permission_denied)) return std::unexpected(HostAppError::Io{gone.error()});
  if (auto done = elevated({install::elevation::remove_step(target)}, kManagedConfigRemovePrompt); !done)
    return std::unexpected(std::move(done.error()));
  return ProfileRemoval(ProfileRemoval::Removed{target.string()});
}

std::expected<ProfileInstalled, HostAppError> hand_to_system(const std::filesystem::path& profile,
                                                             const SystemRoot& root,
                                                             user_alert::CommandRunner& runner) {
  // The "-g" flag keeps the opened application in the background.
  const user_alert::Command command{root.resolve("/usr/bin/open").string(), {"-g", profile.string()}};
  auto status = runner.run(command);
  // Two failures are kept apart: here the command could not be run at all, below it ran and
  // reported failure.
  if (!status) return std::unexpected(HostAppError::Io{fsutil::IoError(status.error(), status.error().message())});
  // The user can only approve a profile the system was given.
  if (!status->success()) {
    return std::unexpected(HostAppError::Io{fsutil::IoError::other("could not open the configuration profile")});
  }
  (void)user_alert::alert_user_with(cat(brand::get().display_name, " needs approval"),
                                    "Approve the Codex configuration profile in System Settings → General → Device "
                                    "Management to finish installing it.",
                                    root, runner);
  // Installed means handed over at this point; the approval is still up to the user. The alert's
  // result is dropped because a failed notice does not undo the handover.
  return ProfileInstalled{};
}

std::unique_ptr<HostAppSnapshot> CodexHost::probe(const ProbeEnv& env) const { return probe_as(*this, env, kind()); }

std::expected<drift::DesiredProfile, HostAppError> CodexHost::desired(const HostProfileInputs& inputs) const {
  return profile::desired(inputs);
}

std::expected<GeneratedProfile, HostAppError> CodexHost::generate_profile(const HostProfileInputs& inputs) const {
  return profile::generate_profile(inputs);
}

std::expected<ProfileInstalled, HostAppError> CodexHost::install_profile(const std::filesystem::path& profile) const {
  // Codex's Linux release reads its managed layer from /etc/codex.
  if constexpr (install::kRunningOs == install::schedule::Os::Linux)
    return install_managed_config(profile, machine_root::current());
  user_alert::PosixCommandRunner runner;
  return hand_to_system(profile, machine_root::current(), runner);
}

std::string_view CodexHost::install_action_label() const {
  // The platform test has to agree with the one in install_profile, since this text tells the user
  // what that method does.
  if constexpr (install::kRunningOs == install::schedule::Os::Linux)
    return "written to Codex's managed configuration, /etc/codex/managed_config.toml";
  return "offered to System Settings — approve it under General › Device Management";
}

std::expected<ProfileRemoval, HostAppError> CodexHost::remove_profile() const {
  if constexpr (install::kRunningOs == install::schedule::Os::Linux)
    return remove_managed_config(machine_root::current());
  // Nothing is removed on this path: the result carries instructions for the user.
  return ProfileRemoval(ProfileRemoval::Manual{
      "Remove the Codex CLI configuration profile under System Settings › General › Device Management."});
}

const CodexAppHost& CodexAppHost::instance() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so
  // callers may hold the reference.
  static const CodexAppHost app;
  return app;
}

AppInstallState CodexAppHost::app_installed(const ProbeEnv&) const {
  return app_launch::application_install_state(kApplication, app_launch::LocatorEnv::current());
}

bool CodexAppHost::can_open() const {
  // Both must hold: the platform can open applications, and the application is present.
  return app_launch::opens_applications() &&
         app_launch::application_bundle_exists(kApplication, app_launch::LocatorEnv::current());
}

std::expected<void, HostAppError> CodexAppHost::open() const {
  return integration::host_app::open_application(kApplication);
}

const CodexCliHost& CodexCliHost::instance() {
  static const CodexCliHost app;
  return app;
}

AppInstallState CodexCliHost::app_installed(const ProbeEnv&) const {
  // One environment is read and used for both the extra folders and the lookup, so the two cannot
  // disagree.
  const auto env = app_launch::LocatorEnv::current();
  return app_launch::command_install_state("codex", command_dirs(env), env);
}

}  // namespace veltranquist_bridge::integration::codex::hosts
