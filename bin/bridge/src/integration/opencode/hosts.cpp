/*
 * Connects the two OpenCode host objects to the functions that do the work. The base class hands
 * probing and profile changes to free functions and looks up the configuration folder, the
 * auth.json path and the managed provider source anew on each call, so a changed location is
 * picked up without a restart. The derived classes only answer how the agent is found and, for the
 * application, whether and how it opens.
 */
#include <veltranquist_bridge/integration/opencode/hosts.hpp>

#include <veltranquist_bridge/integration/app_launch.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/integration/opencode/client.hpp>
#include <veltranquist_bridge/integration/opencode/config.hpp>
#include <veltranquist_bridge/sysproc/classify.hpp>

namespace veltranquist_bridge::integration::opencode::hosts {

namespace app_launch = integration::app_launch;

namespace {

constexpr std::string_view kApplication = "OpenCode";

}  // namespace

std::unique_ptr<HostAppSnapshot> OpenCodeHost::probe(const ProbeEnv& env) const {
  auto readout = read_installed(config_dir(), managed_provider_source());
  const auto processes = integration::host_app::HostProcesses::from_enumeration(
      sysproc::classify::find_processes("opencode", {"@opencodedesktop"}), kind());
  // The readout is moved from here, so it must not be used after this call.
  return host_app::probe::finish_probe(*this, env, std::move(readout), processes);
}

std::expected<drift::DesiredProfile, HostAppError> OpenCodeHost::desired(const HostProfileInputs& inputs) const {
  // Only whether a managed provider source exists is passed on, not its path.
  return opencode::desired(inputs, managed_provider_source().has_value());
}

std::expected<GeneratedProfile, HostAppError> OpenCodeHost::generate_profile(const HostProfileInputs& inputs) const {
  return opencode::generate_profile(inputs);
}

std::expected<ProfileInstalled, HostAppError> OpenCodeHost::install_profile(
    const std::filesystem::path& profile) const {
  return install_profile_into(profile, config_dir(), auth_json_path(), managed_provider_source());
}

std::expected<ProfileRemoval, HostAppError> OpenCodeHost::remove_profile() const {
  return remove_profile_from(config_dir(), auth_json_path());
}

const OpenCodeAppHost& OpenCodeAppHost::instance() {
  // Built on the first call, which C++ makes thread-safe, and kept until the program ends, so
  // callers may hold the reference.
  static const OpenCodeAppHost app;
  return app;
}

AppInstallState OpenCodeAppHost::app_installed(const ProbeEnv&) const {
  return app_launch::application_install_state(kApplication, app_launch::LocatorEnv::current());
}

bool OpenCodeAppHost::can_open() const {
  // The bundle is looked up only when opens_applications() says yes.
  return app_launch::opens_applications() &&
         app_launch::application_bundle_exists(kApplication, app_launch::LocatorEnv::current());
}

std::expected<void, HostAppError> OpenCodeAppHost::open() const {
  return integration::host_app::open_application(kApplication);
}

const OpenCodeCliHost& OpenCodeCliHost::instance() {
  static const OpenCodeCliHost app;
  return app;
}

AppInstallState OpenCodeCliHost::app_installed(const ProbeEnv&) const {
  // One environment snapshot serves both the folder list and the lookup, so the two cannot
  // disagree.
  const auto env = app_launch::LocatorEnv::current();
  return app_launch::command_install_state("opencode", client::command_dirs(env), env);
}

}  // namespace veltranquist_bridge::integration::opencode::hosts
