#pragma once
// Codex as a desktop application and as a command-line tool. Everything about
// the profile is shared (both use the "codex-cli" profile); the two differ in
// identity, name, how the agent is found and whether it can be opened.
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/system_root.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::integration::codex::hosts {

using integration::host_app::ConfigFormat;
using integration::host_app::GeneratedProfile;
using integration::host_app::HostAppError;
using integration::host_app::HostProfileInputs;
using integration::host_app::ProbeEnv;
using integration::host_app::ProfileInstalled;
using integration::host_app::ProfileRemoval;
using veltranquist_models::HostKind;
using verdict::AppInstallState;

// What Codex's managed configuration sources hold, first source that answers:
// the user's and the machine's managed preferences, this platform's managed
// configuration file, then the system configuration file.
host_app::probe::ProfileReadout read_profile_sources(const SystemRoot& root, const environment::Environment& env);

// Hands a generated profile to the system ("/usr/bin/open -g") and asks the
// user to approve it.
[[nodiscard]] std::expected<ProfileInstalled, HostAppError> hand_to_system(const std::filesystem::path& profile,
                                                                           const SystemRoot& root,
                                                                           user_alert::CommandRunner& runner);

// Linux: the generated profile's configuration written where Codex's Linux
// release reads its managed layer ("/etc/codex/managed_config.toml" under
// `root`), with administrator rights when the folder refuses the user, and
// read back before it counts as installed.
[[nodiscard]] std::expected<ProfileInstalled, HostAppError> install_managed_config(const std::filesystem::path& profile,
                                                                                   const SystemRoot& root);

// Linux: that managed layer removed again, when it is the bridge's (it names the
// bridge's provider and credential helper); anything else there is left alone.
[[nodiscard]] std::expected<ProfileRemoval, HostAppError> remove_managed_config(const SystemRoot& root);

class CodexHost : public integration::HostApp {
 public:
  std::unique_ptr<HostAppSnapshot> probe(const ProbeEnv& env) const override;
  [[nodiscard]] std::expected<drift::DesiredProfile, HostAppError> desired(
      const HostProfileInputs& inputs) const override;
  [[nodiscard]] std::expected<GeneratedProfile, HostAppError> generate_profile(
      const HostProfileInputs& inputs) const override;
  [[nodiscard]] std::expected<ProfileInstalled, HostAppError> install_profile(
      const std::filesystem::path& profile) const override;
  // On Linux the managed layer is written directly; macOS offers a profile for approval.
  std::string_view install_action_label() const override;
  [[nodiscard]] std::expected<ProfileRemoval, HostAppError> remove_profile() const override;
  std::string_view description() const override {
    return "OpenAI's Codex. veltranquist-bridge installs managed configuration that takes precedence over user "
           "config for the desktop app, the CLI and the IDE extension alike.";
  }
  std::string_view icon_id() const override { return "codex-cli"; }
  ConfigFormat config_format() const override { return ConfigFormat::Toml; }
  HostKind profile_identity() const override { return HostKind::CodexCli; }
};

class CodexAppHost final : public CodexHost {
 public:
  static const CodexAppHost& instance();

  HostKind id() const override { return HostKind::Codex; }
  std::string_view display_name() const override { return "Codex"; }
  AppInstallState app_installed(const ProbeEnv& env) const override;
  std::string_view download_url() const override { return "https://openai.com/codex/"; }
  [[nodiscard]] std::expected<void, HostAppError> open() const override;
  bool can_open() const override;
};

class CodexCliHost final : public CodexHost {
 public:
  static const CodexCliHost& instance();

  HostKind id() const override { return HostKind::CodexCli; }
  std::string_view display_name() const override { return "Codex CLI"; }
  AppInstallState app_installed(const ProbeEnv& env) const override;
  std::string_view download_url() const override { return "https://github.com/openai/codex"; }
};

}  // namespace veltranquist_bridge::integration::codex::hosts
