#pragma once
// Claude Desktop as a host application: its managed-policy profile, approved by
// the user in System Settings, and the policy read back from what macOS applies.
#include <filesystem>
#include <string>
#include <string_view>

#include <veltranquist_bridge/install/running_os.hpp>
#include <veltranquist_bridge/integration/app_launch.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/host_app/probe.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge/system_root.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::integration::claude_desktop {

using integration::host_app::ConfigFormat;
using integration::host_app::GeneratedProfile;
using integration::host_app::HostAppError;
using integration::host_app::HostAppSnapshot;
using integration::host_app::HostProfileInputs;
using integration::host_app::ProbeEnv;
using integration::host_app::ProfileInstalled;
using integration::host_app::ProfileRemoval;
using veltranquist_models::HostKind;
using verdict::AppInstallState;

inline constexpr std::string_view kProfileFile = "claude-desktop.mobileconfig";

// The configuration profile document for the two UUIDs and the policy body.
std::string profile_document(std::string_view profile_uuid, std::string_view payload_uuid,
                             std::string_view policy_body);

// Claude Desktop's own processes in the table, sorted and unique.
host_app::HostProcesses desktop_processes(const sysproc::ProcessTable& table);

// Opens the profile, then the Device Management pane (a failure there only warns).
// Configuration profiles are macOS's alone; elsewhere nothing runs.
[[nodiscard]] std::expected<ProfileInstalled, HostAppError> hand_to_system(
    const std::filesystem::path& profile, const SystemRoot& root, user_alert::CommandRunner& runner,
    install::schedule::Os os = install::kRunningOs);

class ClaudeDesktopHost final : public host_app::HostApp {
 public:
  static const ClaudeDesktopHost& instance();

  HostKind id() const override { return HostKind::ClaudeDesktop; }
  std::string_view display_name() const override { return "Claude Desktop"; }
  std::unique_ptr<HostAppSnapshot> probe(const ProbeEnv& env) const override;
  [[nodiscard]] std::expected<drift::DesiredProfile, HostAppError> desired(
      const HostProfileInputs& inputs) const override;
  AppInstallState app_installed(const ProbeEnv& env) const override;
  [[nodiscard]] std::expected<GeneratedProfile, HostAppError> generate_profile(
      const HostProfileInputs& inputs) const override;
  [[nodiscard]] std::expected<ProfileInstalled, HostAppError> install_profile(
      const std::filesystem::path& profile) const override;
  std::string_view install_action_label() const override {
    return "offered to System Settings — approve it under General › Device Management";
  }
  [[nodiscard]] std::expected<ProfileInstalled, HostAppError> install_profile_unattended(
      const std::filesystem::path& profile) const override;
  [[nodiscard]] std::expected<ProfileRemoval, HostAppError> remove_profile() const override;
  std::string_view description() const override {
    return "Anthropic's official desktop client for Claude. Routes inference through the veltranquist gateway via "
           "managed policy.";
  }
  std::string_view icon_id() const override { return "claude-desktop"; }
  ConfigFormat config_format() const override { return ConfigFormat::Plist; }
  std::string_view download_url() const override { return "https://claude.ai/download"; }
  [[nodiscard]] std::expected<void, HostAppError> open() const override;
  bool can_open() const override { return integration::app_launch::opens_applications(); }
  [[nodiscard]] std::expected<void, HostAppError> quit() const override;
  bool can_quit() const override { return true; }
  bool needs_bridge_profile() const override { return true; }
  bool probe_observes(std::string_view host_id, bool needs_elevation) const override {
    return needs_elevation && host_id == "claude-desktop";
  }
};

// True when Claude Desktop is installed.
bool is_app_installed();

}  // namespace veltranquist_bridge::integration::claude_desktop
