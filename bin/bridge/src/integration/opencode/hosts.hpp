/*
 * Splits OpenCode support into an abstract layer that carries out all the profile work and two
 * final classes that supply identity and detection. Callers reach each variant through its
 * instance() and then use the HostApp interface. Since the profile methods live in the shared
 * base, installing or removing through either object acts on the same files.
 */
#pragma once
// OpenCode as a desktop application and as a command-line tool. Both read one
// "opencode.json", so they share the "opencode" profile; the two differ in
// identity, name, how the agent is found and whether it can be opened.
#include <veltranquist_bridge/integration/host_app.hpp>

namespace veltranquist_bridge::integration::opencode::hosts {

using integration::host_app::ConfigFormat;
using integration::host_app::GeneratedProfile;
using integration::host_app::HostAppError;
using integration::host_app::HostProfileInputs;
using integration::host_app::ProbeEnv;
using integration::host_app::ProfileInstalled;
using integration::host_app::ProfileRemoval;
using veltranquist_models::HostKind;
using verdict::AppInstallState;

// Whatever is overridden here holds for both variants, so a change in this class changes the
// application and the command-line tool together.
class OpenCodeHost : public integration::HostApp {
 public:
  std::unique_ptr<HostAppSnapshot> probe(const ProbeEnv& env) const override;
  [[nodiscard]] std::expected<drift::DesiredProfile, HostAppError> desired(
      const HostProfileInputs& inputs) const override;
  [[nodiscard]] std::expected<GeneratedProfile, HostAppError> generate_profile(
      const HostProfileInputs& inputs) const override;
  [[nodiscard]] std::expected<ProfileInstalled, HostAppError> install_profile(
      const std::filesystem::path& profile) const override;
  [[nodiscard]] std::expected<ProfileRemoval, HostAppError> remove_profile() const override;
  // Display text only: install_profile takes its real folder from config_dir().
  std::string_view install_action_label() const override { return "merged into ~/.config/opencode/opencode.json"; }
  std::string_view description() const override {
    return "The open-source OpenCode coding agent. veltranquist-bridge writes the configuration that routes inference "
           "through the gateway, registers MCP connectors, and publishes managed skills, agents, plugins and rules.";
  }
  std::string_view icon_id() const override { return "opencode"; }
  ConfigFormat config_format() const override { return ConfigFormat::Json; }
  // Differs from id() for the command-line tool: that one has the id OpenCodeCli but still reports
  // OpenCode here, which ties both to one profile.
  HostKind profile_identity() const override { return HostKind::OpenCode; }
};

class OpenCodeAppHost final : public OpenCodeHost {
 public:
  static const OpenCodeAppHost& instance();

  HostKind id() const override { return HostKind::OpenCode; }
  std::string_view display_name() const override { return "OpenCode"; }
  AppInstallState app_installed(const ProbeEnv& env) const override;
  std::string_view download_url() const override { return "https://opencode.ai/"; }
  [[nodiscard]] std::expected<void, HostAppError> open() const override;
  bool can_open() const override;
};

// Neither open() nor can_open() is overridden, so the behaviour inherited from HostApp applies.
class OpenCodeCliHost final : public OpenCodeHost {
 public:
  static const OpenCodeCliHost& instance();

  HostKind id() const override { return HostKind::OpenCodeCli; }
  std::string_view display_name() const override { return "OpenCode CLI"; }
  AppInstallState app_installed(const ProbeEnv& env) const override;
  std::string_view download_url() const override { return "https://opencode.ai/docs/cli/"; }
};

}  // namespace veltranquist_bridge::integration::opencode::hosts
