#pragma once
// The signed-in account's profile, fetched in the background for the account pane.
#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::profile {

void on_profile_fetch_requested(app::GuiApp& app, UiEvent::ProfileFetchRequested event);
void on_profile_fetch_finished(app::GuiApp& app, UiEvent::ProfileFetchFinished event);

}  // namespace veltranquist_bridge::gui::handlers::profile
