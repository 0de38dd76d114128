// The loop's callbacks but the tick (app/tick.cpp): the first surfaces, the
// queued events and the window's events, each passed to the dispatcher.
#include <veltranquist_bridge/gui/app.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app/parts.hpp>
#include <veltranquist_bridge/gui/dispatch.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/auth.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::gui::app {

void GuiApp::probe_all_hosts() {
  // Only queues one request per registered host; the requests reach the dispatcher when
  // proxy_wake_up empties the queue.
  for (const auto* host : integration::registry::host_apps()) {
    parts_->events.send_event(hosts::HostUiEvent::ProbeRequested{host->id(), hosts::ProbeCause::Tick, std::nullopt});
  }
}

void GuiApp::refresh_tray() {
  if (!parts_->tray) return;
  // A failed refresh is logged and the tray kept, so callers have no error to handle.
  if (auto refreshed = tray::refresh(*parts_->tray, *state_, autostart()); !refreshed) {
    log_error("tray update failed: " + refreshed.error().message());
  }
}

void GuiApp::can_create_surfaces(platform::ActiveLoop& loop) {
  // The guard keeps a repeated call from building a second tray; the steps after this block run on
  // each call.
  if (!parts_->tray) {
    if (auto auth_state = context_->proxy().auth_state()) {
      context_->tasks().spawn(handlers::auth::watch_credential_state(std::move(*auth_state), parts_->events));
    }
    // A missing platform tray becomes the same kind of error as a failed build, so both end in the
    // diagnostic below and the settings are still opened.
    auto built = platform_tray_ ? tray::build(platform_tray_, *state_, autostart())
                                : std::expected<tray::Tray, GuiError>(std::unexpected(GuiError::TrayBuild{"no tray"}));
    if (!built) {
      stdio::diag("gui: tray init failed: " + built.error().message());
    } else {
      parts_->tray.emplace(std::move(*built));
      // The menu bar is installed from the tray and so has to wait for it; a failure here leaves
      // the tray in place.
      if (!parts_->menu_bar) {
        if (auto installed = menu::install(*parts_->tray); !installed) {
          stdio::diag("gui: menu bar init failed: " + installed.error().message());
        } else {
          parts_->menu_bar.emplace(std::move(*installed));
        }
      }
    }
  }
  refresh_tray();
  // OpenSettings goes straight to the dispatcher, while the probe requests after it wait in the
  // queue for proxy_wake_up.
  dispatch::dispatch_event(*this, loop, UiEvent::OpenSettings{});
  parts_->events.send_event(UiEvent::GatewayProbeRequested{std::nullopt});
  probe_all_hosts();
}

void GuiApp::proxy_wake_up(platform::ActiveLoop& loop) {
  // The queue is emptied before the first dispatch, so an event that a handler posts meanwhile
  // does not join the batch being walked.
  auto queued = parts_->events.queue()->take_all();
  for (auto& event : queued) dispatch::dispatch_event(*this, loop, std::move(event));
}

void GuiApp::new_events(platform::ActiveLoop& loop, platform::StartCause cause) {
  if (cause == platform::StartCause::Init || !parts_->tray) return;
  // Tray events do not come through `parts_->events`, so they are drained here and then take the
  // same path through the dispatcher.
  for (auto& event : tray::drain(*parts_->tray)) dispatch::dispatch_event(*this, loop, std::move(event));
}

void GuiApp::window_event(platform::ActiveLoop& loop, platform::WindowId window, const platform::WindowEvent& event) {
  // Events of a window other than the settings window are dropped, as are those that arrive while
  // it does not exist.
  if (!parts_->settings_window || parts_->settings_window->window().id() != window) return;
  if (const auto* theme = std::get_if<platform::window_events::ThemeChanged>(&event)) {
    boost::json::object payload;
    payload["theme"] = theme->dark ? "dark" : "light";
    emit::emit_value(*this, "os.theme-changed", payload);
    // A theme change ends here; the native handler gets only the other events.
    return;
  }
  window::native::on_window_event(*this, loop, event);
}

}  // namespace veltranquist_bridge::gui::app
