#pragma once
// The browser sign-in of the desktop: the gateway's sign-in page hands a code
// back to a loopback listener, which is exchanged for a personal token (keep
// signed in) or a session bearer kept only in the bearer cache.
#include <optional>
#include <string>

#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::auth::session {

void on_session_login_requested(app::GuiApp& app, UiEvent::SessionLoginRequested event);

}  // namespace veltranquist_bridge::gui::handlers::auth::session
