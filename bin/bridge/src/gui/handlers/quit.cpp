/*
 * Stops the focus server, if one is held, and then ends the event loop. The server is moved out
 * and its holder emptied before the stop. A failed stop is only logged, so the loop is still told
 * to exit.
 */
#include <veltranquist_bridge/gui/handlers/quit.hpp>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/server.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::gui::handlers::quit {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::quit";
}

void on_quit(app::GuiApp& app, platform::ActiveLoop& loop) {
  obs::info(kTarget, "gui quit requested; leaving the event loop");
  if (app.focus_server()) {
    auto server = std::move(*app.focus_server());
    app.focus_server().reset();
    if (auto stopped = server.stop(); !stopped) {
      app.log_error("settings server did not stop cleanly: " + stopped.error().message());
    }
  }
  loop.exit();
}

}  // namespace veltranquist_bridge::gui::handlers::quit
