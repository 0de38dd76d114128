#pragma once
// The platform layer the desktop application runs on, chosen once by the
// program's entry (this platform's own implementation) or by a test (fakes).
#include <expected>
#include <memory>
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

namespace veltranquist_bridge::gui::platform {

// This platform's own layer: the event loop on the calling thread, the settings
// window as a browser window served from loopback, the status-bar item and
// menus kept in the process, and the system's notifier and opener tools.
// The error text when the loop cannot be made.
std::expected<Platform, std::string> native_platform();

}  // namespace veltranquist_bridge::gui::platform
