#pragma once
// The first-use flow's operations the rest of the desktop calls.
namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::first_run::handlers {

// Starts the run's sync (and marks the one-time automatic sync as done).
void request_sync(app::GuiApp& app);
// Pushes the first-use payload on "setup.progress".
void emit_setup_progress(app::GuiApp& app);
// Ends the run: complete when some agent was set up, failed otherwise.
void finish(app::GuiApp& app, bool sync_ok);

// A finished sync while a first-use run is active: a cancelled one puts the
// run's sync step back to pending, any other outcome completes the step.
void on_sync_result(app::GuiApp& app, bool cancelled, bool ok);

}  // namespace veltranquist_bridge::gui::first_run::handlers
