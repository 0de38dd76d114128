#pragma once
// The tray's and the page's "show it in the file manager" actions, apart from
// the router: only these need the credential layout and the installed path.
namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::dispatch {

// The effective plugins folder, else the configuration folder; nothing without a desktop.
void open_config_folder(app::GuiApp& app);
// The installed application; its lookup failure goes to the activity log.
void reveal_application(app::GuiApp& app);

}  // namespace veltranquist_bridge::gui::dispatch
