/*
 * Declares the object through which the bridge's common code handles Hermes without knowing its
 * files. It has no fields: each call works from its arguments and from what is on disk at that
 * moment. The one order that matters is that install_profile needs a file made by
 * generate_profile, while probe and desired can be called at any time to compare the installed
 * state with the wanted one.
 */
#pragma once
// Hermes as a host application: a named provider in HERMES_HOME/config.yaml.
#include <veltranquist_bridge/integration/app_launch.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>

namespace veltranquist_bridge::integration::hermes {

using integration::host_app::ConfigFormat;
using integration::host_app::GeneratedProfile;
using integration::host_app::HostAppError;
using integration::host_app::HostProfileInputs;
using integration::host_app::ProbeEnv;
using integration::host_app::ProfileInstalled;
using integration::host_app::ProfileRemoval;
using veltranquist_models::HostKind;
using verdict::AppInstallState;

class HermesHost final : public integration::HostApp {
 public:
  static const HermesHost& instance();

  HostKind id() const override { return HostKind::Hermes; }
  std::string_view display_name() const override { return "Hermes"; }
  std::unique_ptr<HostAppSnapshot> probe(const ProbeEnv& env) const override;
  [[nodiscard]] std::expected<drift::DesiredProfile, HostAppError> desired(
      const HostProfileInputs& inputs) const override;
  AppInstallState app_installed(const ProbeEnv& env) const override;
  [[nodiscard]] std::expected<GeneratedProfile, HostAppError> generate_profile(
      const HostProfileInputs& inputs) const override;
  // Uses up `profile`: the file is deleted once it is merged, so a second install needs a newly
  // generated one. When the merge fails, the file stays.
  [[nodiscard]] std::expected<ProfileInstalled, HostAppError> install_profile(
      const std::filesystem::path& profile) const override;
  std::string_view install_action_label() const override {
    return "merged into HERMES_HOME/config.yaml as a named `providers:` entry (with OPENAI_API_KEY written to "
           "HERMES_HOME/.env)";
  }
  // Takes no profile, since what to take out and what to put back is read from the record in
  // Hermes' home folder.
  [[nodiscard]] std::expected<ProfileRemoval, HostAppError> remove_profile() const override;
  std::string_view description() const override {
    return "Nous Research's Hermes Agent Desktop. veltranquist-bridge writes managed configuration that routes "
           "inference through the gateway, registers MCP connectors, and publishes managed skills.";
  }
  std::string_view icon_id() const override { return "hermes"; }
  ConfigFormat config_format() const override { return ConfigFormat::Yaml; }
  std::string_view download_url() const override { return "https://github.com/NousResearch/hermes-agent"; }
  [[nodiscard]] std::expected<void, HostAppError> open() const override;
  bool can_open() const override { return integration::app_launch::opens_applications(); }
};

}  // namespace veltranquist_bridge::integration::hermes
