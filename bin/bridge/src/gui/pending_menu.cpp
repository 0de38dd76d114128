// Stand-in until the application menu bar is built; that work replaces this file.
#include <veltranquist_bridge/gui/menu.hpp>

namespace veltranquist_bridge::gui::menu {

std::expected<MenuBar, GuiError> install(tray::Tray&) { return MenuBar{}; }

}  // namespace veltranquist_bridge::gui::menu
