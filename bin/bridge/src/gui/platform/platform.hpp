#pragma once
// The platform layer the desktop application runs on, chosen once by the
// program's entry (this platform's own implementation) or by a test (fakes).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/platform/loop.hpp>
#include <veltranquist_bridge/gui/platform/tray.hpp>
#include <veltranquist_bridge/gui/platform/window.hpp>

namespace veltranquist_bridge::gui::platform {

struct Platform {
  std::unique_ptr<EventLoop> loop;  // its `windows()` come through `ActiveLoop`
  std::shared_ptr<Tray> tray;
  std::shared_ptr<Desktop> desktop;
};

}  // namespace veltranquist_bridge::gui::platform

namespace veltranquist_bridge::environment {
struct Environment;
}
namespace veltranquist_bridge::user_alert {
class CommandRunner;
}

namespace veltranquist_bridge::gui::platform {

// What this platform's layer takes from the program.
struct NativeOptions {
  std::optional<std::string> path;  // PATH: the browser, the notifier and the opener
  // The brand's WEBVIEW variable; "none" starts no browser and leaves the
  // settings window's address in `metadata_dir` ("webview-url", 0600).
  std::optional<std::string> webview;
  std::filesystem::path metadata_dir;
  // The browser's own profile, apart from the user's browsing.
  std::filesystem::path browser_profile_dir;
  // Runs the browser's launcher, the notifier and the opener; null: the system's.
  std::shared_ptr<user_alert::CommandRunner> runner;
};

// From the program's environment and the bridge's folders: the metadata
// folder and "webview" in its working folder. The error text when the home
// folder cannot be resolved.
std::expected<NativeOptions, std::string> native_options(const environment::Environment& env);

// This platform's own layer: the event loop on the calling thread, the settings
// window as a browser window served from loopback, the status-bar item and
// menus kept in the process, and the system's notifier and opener tools.
// The error text when the loop cannot be made.
std::expected<Platform, std::string> native_platform(const NativeOptions& options);

}  // namespace veltranquist_bridge::gui::platform
