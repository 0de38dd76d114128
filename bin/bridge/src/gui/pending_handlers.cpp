// Stand-ins until the request and result handlers are built; that work replaces this file.
#include <veltranquist_bridge/gui/handlers.hpp>

namespace veltranquist_bridge::gui::handlers {

std::optional<UiEvent> handle_app_request(app::GuiApp&, UiEvent event) { return event; }
std::optional<UiEvent> handle_app_event(app::GuiApp&, UiEvent event) { return event; }

}  // namespace veltranquist_bridge::gui::handlers
