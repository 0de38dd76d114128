#pragma once
// Storing a new gateway from the desktop, and the runtime-configuration swap
// that every credential or gateway change is followed by.
#include <optional>

#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::auth::gateway {

void on_set_gateway_requested(app::GuiApp& app, UiEvent::SetGatewayRequested event);
void on_set_gateway_finished(app::GuiApp& app, UiEvent::SetGatewayFinished event);

// Swaps the proxy's runtime configuration. On failure the error is written to
// the activity log and answered to the page; false tells the caller to stop.
bool reload_proxy_config(app::GuiApp& app, const UiEvent::Reply& reply_to);

}  // namespace veltranquist_bridge::gui::handlers::auth::gateway
