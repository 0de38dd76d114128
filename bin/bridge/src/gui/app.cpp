#include <veltranquist_bridge/gui/app.hpp>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/drive/handle.hpp>
#include <veltranquist_bridge/gui/dispatch.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/auth.hpp>
#include <veltranquist_bridge/gui/menu.hpp>
#include <veltranquist_bridge/gui/server.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/tray.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/integration/host_app.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_bridge/update/automatic.hpp>

namespace veltranquist_bridge::gui::app {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::app";

AppServices with_defaults(AppServices services, const BridgeContext& context) {
  if (!services.now) services.now = [] { return Clock::now(); };
  if (!services.now_unix) services.now_unix = [] { return activity::now_unix(); };
  if (!services.update_gate) services.update_gate = context.proxy().services().update_gate;
  if (!services.update_gate) services.update_gate = veltranquist_bridge::update::automatic::gate_of_this_build();
  if (services.autostart == nullptr) services.autostart = &install::schedule::process_status();
  if (services.update_platform == nullptr) services.update_platform = &update::system_platform();
  return services;
}

}  // namespace

struct GuiApp::Parts {
  UiEventProxy events;
  std::optional<tray::Tray> tray;
  std::optional<window::SettingsWindow> settings_window;
  std::optional<server::FocusServer> focus_server;
  std::optional<menu::MenuBar> menu_bar;
  std::optional<boost::json::value> last_delivered_state;
};

void UiThreadCheck::refuse() {
  obs::error(kTarget, "desktop state touched off the UI thread");
  throw WrongThread("desktop state touched off the UI thread");
}

GuiApp::GuiApp(std::shared_ptr<BridgeContext> context, std::shared_ptr<AppState> state, UiEventProxy events,
               std::shared_ptr<platform::Tray> platform_tray, std::shared_ptr<platform::Desktop> desktop,
               AppServices services)
    : parts_(std::make_unique<Parts>(Parts{.events = std::move(events)})),
      state_(std::move(state)),
      context_(std::move(context)),
      platform_tray_(std::move(platform_tray)),
      desktop_(std::move(desktop)),
      services_(with_defaults(std::move(services), *context_)) {
  drive_watch_ = std::make_unique<runtime::WatchReceiver<std::uint64_t>>(context_->drive().subscribe());
  last_tick_ = services_.now();
  last_stats_push_ = last_tick_;
}

GuiApp::~GuiApp() = default;

const UiEventProxy& GuiApp::events() const { return parts_->events; }
std::optional<tray::Tray>& GuiApp::tray() { return on_ui(parts_->tray); }
std::optional<window::SettingsWindow>& GuiApp::settings_window() { return on_ui(parts_->settings_window); }
std::optional<server::FocusServer>& GuiApp::focus_server() { return on_ui(parts_->focus_server); }
std::optional<menu::MenuBar>& GuiApp::menu_bar() { return on_ui(parts_->menu_bar); }
std::optional<boost::json::value>& GuiApp::last_delivered_state() { return on_ui(parts_->last_delivered_state); }

void GuiApp::log_info(std::string_view text) const { context_->activity().append(text); }
void GuiApp::log_warn(std::string_view text) const { context_->activity().append_warn(text); }
void GuiApp::log_error(std::string_view text) const { context_->activity().append_error(text); }

void GuiApp::notify_once(Signal signal, const std::string& title, const std::string& body) {
  if (!shown_signals_.insert(signal).second) return;
  if (desktop_) window::notify_user(*desktop_, title, body);
}

void GuiApp::clear_signal(Signal signal) { shown_signals_.erase(signal); }

void GuiApp::probe_all_hosts() {
  for (const auto* host : integration::registry::host_apps()) {
    parts_->events.send_event(hosts::HostUiEvent::ProbeRequested{host->id(), hosts::ProbeCause::Tick, std::nullopt});
  }
}

void GuiApp::refresh_tray() {
  const auto snapshot = state_->snapshot();
  if (!parts_->tray) return;
  if (auto refreshed = tray::refresh(*parts_->tray, snapshot, autostart()); !refreshed) {
    log_error("tray update failed: " + refreshed.error().message());
  }
}

void GuiApp::can_create_surfaces(platform::ActiveLoop& loop) {
  if (!parts_->tray) {
    if (auto auth_state = context_->proxy().auth_state()) {
      context_->tasks().spawn(handlers::auth::watch_credential_state(std::move(*auth_state), parts_->events));
    }
    const auto snapshot = state_->snapshot();
    auto built = platform_tray_ ? tray::build(platform_tray_, snapshot, autostart())
                                : std::expected<tray::Tray, GuiError>(std::unexpected(GuiError::TrayBuild{"no tray"}));
    if (!built) {
      stdio::diag("gui: tray init failed: " + built.error().message());
    } else {
      parts_->tray.emplace(std::move(*built));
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
  dispatch::dispatch_event(*this, loop, UiEvent::OpenSettings{});
  parts_->events.send_event(UiEvent::GatewayProbeRequested{std::nullopt});
  probe_all_hosts();
}

void GuiApp::proxy_wake_up(platform::ActiveLoop& loop) {
  auto queued = parts_->events.queue()->take_all();
  for (auto& event : queued) dispatch::dispatch_event(*this, loop, std::move(event));
}

void GuiApp::new_events(platform::ActiveLoop& loop, platform::StartCause cause) {
  if (cause == platform::StartCause::Init || !parts_->tray) return;
  for (auto& event : tray::drain(*parts_->tray)) dispatch::dispatch_event(*this, loop, std::move(event));
}

void GuiApp::window_event(platform::ActiveLoop& loop, platform::WindowId window, const platform::WindowEvent& event) {
  if (!parts_->settings_window || parts_->settings_window->window().id() != window) return;
  if (const auto* theme = std::get_if<platform::window_events::ThemeChanged>(&event)) {
    boost::json::object payload;
    payload["theme"] = theme->dark ? "dark" : "light";
    emit::emit_value(*this, "os.theme-changed", payload);
    return;
  }
  window::native::on_window_event(*this, loop, event);
}

}  // namespace veltranquist_bridge::gui::app
