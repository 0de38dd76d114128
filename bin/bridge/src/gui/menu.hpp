#pragma once
// The application menu bar, installed once beside the status-bar menu; its
// items post their events through the tray's event map.
#include <expected>
#include <memory>
#include <string_view>

#include <veltranquist_bridge/gui/error_fwd.hpp>
#include <veltranquist_bridge/gui/platform/tray.hpp>

// The status-bar item is only passed by reference here; gui/tray.hpp has it.
namespace veltranquist_bridge::gui::tray {
class Tray;
}

namespace veltranquist_bridge::gui::menu {

class MenuBar {
 public:
  MenuBar() = default;
  explicit MenuBar(std::shared_ptr<platform::Menu> menu) : menu_(std::move(menu)) {}

  // The installed top-level menu; kept for the life of the process.
  const std::shared_ptr<platform::Menu>& menu() const { return menu_; }

 private:
  std::shared_ptr<platform::Menu> menu_;
};

// Menu-item identifiers of the menu bar's own items.
namespace ids {
inline constexpr std::string_view kShowSettings = "menu.show-settings";
inline constexpr std::string_view kOpenLogFolder = "menu.open-log-folder";
inline constexpr std::string_view kExportBundle = "menu.export-bundle";
inline constexpr std::string_view kOpenConfig = "menu.open-config";
}  // namespace ids

// What the standard About panel shows: the brand's name and version only.
platform::AboutMetadata about_metadata();

// Builds the menu bar, registers its items in the tray's event map and makes
// it the application's main menu.
std::expected<MenuBar, GuiError> install(tray::Tray& tray);

}  // namespace veltranquist_bridge::gui::menu
