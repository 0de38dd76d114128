#pragma once
// The events of one host's profile on the main thread: generating it,
// installing the one generated last, and their results.
#include <veltranquist_bridge/gui/hosts/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::hosts::handlers {

void on_generate_requested(app::GuiApp& app, HostUiEvent::ProfileGenerateRequested& e);
void on_generate_finished(app::GuiApp& app, HostUiEvent::ProfileGenerateFinished& e);
void on_install_requested(app::GuiApp& app, HostUiEvent::ProfileInstallRequested& e);
void on_install_finished(app::GuiApp& app, HostUiEvent::ProfileInstallFinished& e);

}  // namespace veltranquist_bridge::gui::hosts::handlers
