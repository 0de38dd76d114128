#pragma once
// Sync from the desktop: the request guard, the job that runs the same sync as
// the `sync` command, and what its end tells the user and starts next.
#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::sync {

void on_sync_requested(app::GuiApp& app, UiEvent::SyncRequested event);
void on_sync_finished(app::GuiApp& app, UiEvent::SyncFinished event);

}  // namespace veltranquist_bridge::gui::handlers::sync
