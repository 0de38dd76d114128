#pragma once
// The platform layer the desktop application runs on, chosen once by the
// program's entry (this platform's own implementation) or by a test (fakes).
#include <expected>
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
  std::optional<std::string> path;  // PATH: the opener
  std::string app_name;             // the notifications' sender, the tray item's title
  std::string program_name;         // the tray item's id and the windows' class
  // Runs the opener; null: the system's.
  std::shared_ptr<user_alert::CommandRunner> runner;
};

// From the program's environment and the brand.
std::expected<NativeOptions, std::string> native_options(const environment::Environment& env);

// This platform's own layer: GLib's main loop on the calling thread, GTK
// windows holding a WebKitGTK web view, the StatusNotifierItem with its
// exported menu, notifications over the session bus and the system's opener.
// The error text when there is no display to show windows on.
std::expected<Platform, std::string> native_platform(const NativeOptions& options);

}  // namespace veltranquist_bridge::gui::platform
