#pragma once
// The two handler tables of the desktop: page and menu requests, and the
// results of the jobs they started. Each hands back the events it does not take.
#include <optional>

#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers {

// Requests that start work; the event back when this table does not take it.
std::optional<UiEvent> handle_app_request(app::GuiApp& app, UiEvent event);
// Results of background jobs; the event back when this table does not take it.
std::optional<UiEvent> handle_app_event(app::GuiApp& app, UiEvent event);

}  // namespace veltranquist_bridge::gui::handlers
