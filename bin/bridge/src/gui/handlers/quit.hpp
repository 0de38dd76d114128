#pragma once
// Leaving the desktop application: the focus server stops, then the loop exits.
#include <veltranquist_bridge/gui/platform/loop.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::quit {

void on_quit(app::GuiApp& app, platform::ActiveLoop& loop);

}  // namespace veltranquist_bridge::gui::handlers::quit
