#pragma once
// Taking this computer out of governance: disconnect (integrations and the
// schedule go, the sign-in stays) and the complete reset (everything goes).
#include <string_view>
#include <vector>

#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::purge {

void on_purge_requested(app::GuiApp& app, UiEvent::PurgeRequested event);
void on_disconnect_requested(app::GuiApp& app, UiEvent::DisconnectRequested event);

// Reports either removal: leftovers or an error are answered as failures.
void finish_device_reset(app::GuiApp& app, events::JobResult<std::vector<std::string>> result,
                         const UiEvent::Reply& reply_to, std::string_view success_key, std::string_view failure_key);

}  // namespace veltranquist_bridge::gui::handlers::purge
