#pragma once
// Start at login, toggled from the status-bar menu.
namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::autostart {

void on_autostart_toggle_requested(app::GuiApp& app);

}  // namespace veltranquist_bridge::gui::handlers::autostart
