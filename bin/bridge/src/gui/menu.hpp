#pragma once
// The application menu bar, installed once beside the status-bar menu; its
// items post their events through the tray's event map.
#include <expected>

#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/tray.hpp>

namespace veltranquist_bridge::gui::menu {

class MenuBar {
 public:
  MenuBar() = default;
};

std::expected<MenuBar, GuiError> install(tray::Tray& tray);

}  // namespace veltranquist_bridge::gui::menu
