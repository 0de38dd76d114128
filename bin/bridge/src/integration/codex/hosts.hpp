#pragma once
// Codex as a desktop application and as a command-line tool. Everything about
// the profile is shared (both use the "codex-cli" profile); the two differ in
// identity, name, how the agent is found and whether it can be opened.
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>

namespace veltranquist_bridge::integration::codex::hosts {

using integration::host_app::ConfigFormat;
using integration::host_app::HostAppError;
using integration::host_app::ProbeEnv;
using veltranquist_models::HostKind;
using verdict::AppInstallState;

class CodexHost : public integration::host_app::unbuilt::UnbuiltHostApp {
 public:
  std::string_view install_action_label() const override {
    return "offered to System Settings — approve it under General › Device Management";
  }
  std::string_view description() const override {
    return "OpenAI's Codex. veltranquist-bridge installs managed configuration that takes precedence over user "
           "config for the desktop app, the CLI and the IDE extension alike.";
  }
  std::string_view icon_id() const override { return "codex-cli"; }
  ConfigFormat config_format() const override { return ConfigFormat::Toml; }
  HostKind profile_identity() const override { return HostKind::CodexCli; }

 protected:
  std::string_view integration_name() const override { return "the Codex integration"; }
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
