#pragma once
// The per-agent events: probes, profiles, the proxy probe, filters, keys.
#include <veltranquist_bridge/gui/hosts/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::hosts::handlers {

void handle_host_event(app::GuiApp& app, HostUiEvent event);

}  // namespace veltranquist_bridge::gui::hosts::handlers
