#pragma once
// Checking for, installing and restarting into a new release from the desktop.
#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::update {

void on_update_check_requested(app::GuiApp& app, UiEvent::UpdateCheckRequested event);
void on_update_check_finished(app::GuiApp& app, UiEvent::UpdateCheckFinished event);
void on_update_install_requested(app::GuiApp& app, UiEvent::UpdateInstallRequested event);
void on_update_install_finished(app::GuiApp& app, UiEvent::UpdateInstallFinished event);
void on_update_progress(app::GuiApp& app, UiEvent::UpdateProgress event);
void on_update_restart_requested(app::GuiApp& app);

}  // namespace veltranquist_bridge::gui::handlers::update
