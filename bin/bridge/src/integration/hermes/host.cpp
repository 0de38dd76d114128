/*
 * Connects Hermes to the bridge's common host interface, leaving the file edits to the profile
 * functions. Installing takes two calls: generate_profile renders the inputs into a YAML file of
 * its own and returns its path, then install_profile merges that file into Hermes' home folder and
 * deletes it. For the comparison, desired and probe reduce the wanted and the installed state to
 * the same set of keys, with the API key as a fingerprint.
 */
#include <veltranquist_bridge/integration/hermes/host.hpp>

#include <system_error>

#include <veltranquist_bridge/fsutil/remove.hpp>
#include <veltranquist_bridge/install/profile_inputs.hpp>
#include <veltranquist_bridge/integration/app_launch.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/hermes/config_yaml.hpp>
#include <veltranquist_bridge/integration/hermes/profile.hpp>
#include <veltranquist_bridge/integration/host_app/error.hpp>
#include <veltranquist_bridge/integration/host_app/generated_profile.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/proxy/secret.hpp>
#include <veltranquist_bridge/sysproc/classify.hpp>

namespace veltranquist_bridge::integration::hermes {

namespace app_launch = integration::app_launch;
namespace generated_profile = integration::host_app::generated_profile;

namespace {

constexpr std::string_view kApplication = "Hermes";

// Both desired and generate_profile go through here, so what is compared is the text that would be
// installed. That text holds the API key itself under kPrivateKey and should not be logged or
// shown.
std::expected<std::string, HostAppError> rendered_text(const HostProfileInputs& inputs) {
  auto doc = render_profile(inputs);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto text = yaml::write_block(*doc, yaml::Quoting::Yaml11);
  if (!text) return std::unexpected(HostAppError::Io{file_ops::invalid_data(text.error().message())});
  return std::move(*text);
}

}  // namespace

const HermesHost& HermesHost::instance() {
  static const HermesHost app;
  return app;
}

std::unique_ptr<HostAppSnapshot> HermesHost::probe(const ProbeEnv& env) const {
  auto readout = read_installed(hermes_home());
  const auto processes = integration::host_app::HostProcesses::from_enumeration(
      sysproc::classify::find_processes("hermes", {}), veltranquist_models::HostAppKind::CliTool);
  return host_app::probe::finish_probe(*this, env, std::move(readout), processes);
}

std::expected<drift::DesiredProfile, HostAppError> HermesHost::desired(const HostProfileInputs& inputs) const {
  auto text = rendered_text(inputs);
  if (!text) return std::unexpected(std::move(text.error()));
  // Parsed back from the text, not taken from the rendered value, so that both sides of the
  // comparison have been through the YAML reader.
  auto doc = yaml::parse(*text);
  if (!doc) return std::unexpected(HostAppError::Io{file_ops::invalid_data(doc.error().message())});
  drift::DesiredProfile desired;
  for (auto& [key, value] : read_profile_keys(*doc)) desired.push(key, value, role_of(key));
  // The key belongs in .env and not in config.yaml, so it is added separately. read_installed puts
  // a fingerprint under the same kEnvEntry name, and the two agree while the installed key is the
  // wanted one.
  desired.push(std::string(kEnvEntry), proxy::secret::fingerprint(inputs.api_key), drift::EntryRole::Credential);
  return desired;
}

AppInstallState HermesHost::app_installed(const ProbeEnv&) const {
  return app_launch::application_install_state(kApplication, app_launch::LocatorEnv::current());
}

std::expected<GeneratedProfile, HostAppError> HermesHost::generate_profile(const HostProfileInputs& inputs) const {
  auto [payload_uuid, profile_uuid] = generated_profile::profile_uuids();
  auto text = rendered_text(inputs);
  if (!text) return std::unexpected(std::move(text.error()));
  auto path = generated_profile::write("hermes-bridge-config", ".yaml", *text);
  if (!path) return std::unexpected(HostAppError::Io{path.error()});
  return GeneratedProfile{path->string(), text->size(), std::move(payload_uuid), std::move(profile_uuid)};
}

std::expected<ProfileInstalled, HostAppError> HermesHost::install_profile(const std::filesystem::path& profile) const {
  if (auto r = install::install_profile_into(profile, hermes_home()); !r) return std::unexpected(std::move(r.error()));
  // Deleted because the generated file holds the API key in plain text. This comes after the
  // merge, so a failed install leaves the file in place for another try.
  if (auto r = fsutil::remove::remove_verified(profile); !r) return std::unexpected(HostAppError::Io{r.error()});
  return ProfileInstalled{};
}

std::expected<ProfileRemoval, HostAppError> HermesHost::remove_profile() const {
  auto removal = install::remove_profile_from(hermes_home());
  if (!removal) return std::unexpected(HostAppError::Io{removal.error()});
  return std::move(*removal);
}

std::expected<void, HostAppError> HermesHost::open() const {
  return integration::host_app::open_application(kApplication);
}

}  // namespace veltranquist_bridge::integration::hermes
