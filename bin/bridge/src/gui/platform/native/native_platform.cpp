#include <veltranquist_bridge/gui/platform/platform.hpp>

#include <unistd.h>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/gui/platform/native/browser_window.hpp>
#include <veltranquist_bridge/gui/platform/native/desktop.hpp>
#include <veltranquist_bridge/gui/platform/native/event_loop.hpp>
#include <veltranquist_bridge/gui/platform/native/tray.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::gui::platform {

std::expected<NativeOptions, std::string> native_options(const environment::Environment& env) {
  auto metadata = config::paths::dirs::bridge_metadata_dir();
  auto working = config::paths::dirs::bridge_working_dir();
  if (!metadata || !working) return std::unexpected(std::string("the bridge's folders cannot be resolved (no home folder)"));
  NativeOptions options;
  options.path = env.path;
  options.webview = env.webview;
  options.metadata_dir = *metadata;
  options.browser_profile_dir = *working / "webview";
  return options;
}

std::expected<Platform, std::string> native_platform(const NativeOptions& options) {
  std::shared_ptr<user_alert::CommandRunner> runner = options.runner;
  if (!runner) runner = std::make_shared<user_alert::PosixCommandRunner>();

  native::BrowserSettings browser;
  browser.path = options.path;
  browser.start_nothing = options.webview == "none";
  browser.metadata_dir = options.metadata_dir;
  browser.profile_dir = options.browser_profile_dir;
  browser.as_root = ::geteuid() == 0;
  browser.runner = runner;

  auto core = std::make_shared<native::LoopCore>();
  Platform platform;
  platform.loop = std::make_unique<native::NativeEventLoop>(
      core, std::make_unique<native::BrowserWindows>(core, std::move(browser)));
  platform.tray = std::make_shared<native::ModelTray>();
  platform.desktop = std::make_shared<native::SystemDesktop>(options.path, std::move(runner));
  return platform;
}

}  // namespace veltranquist_bridge::gui::platform
