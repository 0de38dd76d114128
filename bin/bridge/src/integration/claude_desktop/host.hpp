#pragma once
// Claude Desktop as a host application: its managed-policy profile, approved by
// the user in System Settings.
#include <veltranquist_bridge/integration/host_app/unbuilt.hpp>

namespace veltranquist_bridge::integration::claude_desktop {

using integration::host_app::ConfigFormat;
using integration::host_app::HostAppError;
using integration::host_app::ProbeEnv;
using integration::host_app::ProfileInstalled;
using veltranquist_models::HostKind;
using verdict::AppInstallState;

class ClaudeDesktopHost final : public integration::host_app::unbuilt::UnbuiltHostApp {
 public:
  static const ClaudeDesktopHost& instance();

  HostKind id() const override { return HostKind::ClaudeDesktop; }
  std::string_view display_name() const override { return "Claude Desktop"; }
  AppInstallState app_installed(const ProbeEnv& env) const override;
  std::string_view install_action_label() const override {
    return "offered to System Settings — approve it under General › Device Management";
  }
  std::string_view description() const override {
    return "Anthropic's official desktop client for Claude. Routes inference through the veltranquist gateway via "
           "managed policy.";
  }
  std::string_view icon_id() const override { return "claude-desktop"; }
  ConfigFormat config_format() const override { return ConfigFormat::Plist; }
  std::string_view download_url() const override { return "https://claude.ai/download"; }
  [[nodiscard]] std::expected<ProfileInstalled, HostAppError> install_profile_unattended(
      const std::filesystem::path& profile) const override;
  [[nodiscard]] std::expected<void, HostAppError> open() const override;
  bool can_open() const override { return true; }
  [[nodiscard]] std::expected<void, HostAppError> quit() const override;
  bool can_quit() const override { return true; }
  bool needs_bridge_profile() const override { return true; }
  bool probe_observes(std::string_view host_id, bool needs_elevation) const override {
    return needs_elevation && host_id == "claude-desktop";
  }

 protected:
  std::string_view integration_name() const override { return "the Claude Desktop integration"; }
};

// Whether Claude Desktop is installed on this computer.
bool is_app_installed();

}  // namespace veltranquist_bridge::integration::claude_desktop
