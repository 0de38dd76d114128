// Stand-ins until the first-use flow is built; that work replaces this file.
#include <veltranquist_bridge/gui/first_run/handlers.hpp>

#include <veltranquist_bridge/gui/app.hpp>

namespace veltranquist_bridge::gui::first_run::handlers {

void request_sync(app::GuiApp& app) {
  app.auto_sync_done = true;
  app.events.send_event(UiEvent::SyncRequested{std::nullopt});
}

void emit_setup_progress(app::GuiApp&) {}

void finish(app::GuiApp& app, bool) {
  const bool installed = app.state->snapshot().first_run.any_host_installed();
  app.state->finish_first_run(installed ? FirstRunPhase::Complete : FirstRunPhase::Failed);
}

void on_sync_result(app::GuiApp& app, bool, bool ok) { finish(app, ok); }

}  // namespace veltranquist_bridge::gui::first_run::handlers
