#include <veltranquist_bridge/integration/claude_desktop/host.hpp>

#include <veltranquist_bridge/integration/app_launch.hpp>

namespace veltranquist_bridge::integration::claude_desktop {

namespace unbuilt = integration::host_app::unbuilt;
namespace app_launch = integration::app_launch;

namespace {

constexpr std::string_view kApplication = "Claude";

}  // namespace

const ClaudeDesktopHost& ClaudeDesktopHost::instance() {
  static const ClaudeDesktopHost app;
  return app;
}

AppInstallState ClaudeDesktopHost::app_installed(const ProbeEnv&) const {
  return app_launch::application_install_state(kApplication, app_launch::LocatorEnv::current());
}

bool is_app_installed() {
  return app_launch::application_install_state(kApplication, app_launch::LocatorEnv::current()) ==
         AppInstallState::Installed;
}

// A configuration profile cannot be installed without the user.
std::expected<ProfileInstalled, HostAppError> ClaudeDesktopHost::install_profile_unattended(
    const std::filesystem::path&) const {
  return std::unexpected(
      HostAppError::NeedsPrompt{"a configuration profile is approved by the user in System Settings; use Repair"});
}

std::expected<void, HostAppError> ClaudeDesktopHost::open() const {
  return integration::host_app::open_application(kApplication);
}

std::expected<void, HostAppError> ClaudeDesktopHost::quit() const {
  return unbuilt::refuse("quitting Claude Desktop");
}

}  // namespace veltranquist_bridge::integration::claude_desktop
