/*
 * Builds the desktop application object and guards access to its state. The constructor fills in
 * the services the caller left out, then subscribes to the drive status and starts the tick
 * clocks. Accessors to the parts go through on_ui, which refuses other threads, while events() and
 * the log helpers skip that check.
 */
#include <veltranquist_bridge/gui/app.hpp>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/drive/handle.hpp>
#include <veltranquist_bridge/gui/app/parts.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_bridge/update/automatic.hpp>

namespace veltranquist_bridge::gui::app {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::app";

AppServices with_defaults(AppServices services, const BridgeContext& context) {
  if (!services.now) services.now = [] { return Clock::now(); };
  if (!services.now_unix) services.now_unix = [] { return activity::now_unix(); };
  // Prefers the proxy's gate, so application and proxy go by the same one; the second test is
  // needed because the proxy may have none either.
  if (!services.update_gate) services.update_gate = context.proxy().services().update_gate;
  if (!services.update_gate) services.update_gate = veltranquist_bridge::update::automatic::gate_of_this_build();
  // Both pointers are borrowed, so a StatusCache or Platform supplied by the caller must outlive
  // the application.
  if (services.autostart == nullptr) services.autostart = &install::schedule::process_status();
  if (services.update_platform == nullptr) services.update_platform = &update::system_platform();
  return services;
}

}  // namespace

void UiThreadCheck::refuse() {
  // Logged before the throw, so the misuse leaves a trace even if a caller swallows the exception.
  obs::error(kTarget, "desktop state touched off the UI thread");
  throw WrongThread("desktop state touched off the UI thread");
}

// Members initialise in the class's declaration order, where context_ precedes services_;
// with_defaults can thus use *context_, while the context parameter has already been moved from.
// The thread check records the constructing thread, so construction must happen on the UI thread.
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
  // Both times start at the same instant, so the first tick measures its gap from construction.
  // This needs the now function that with_defaults guarantees.
  last_tick_ = services_.now();
  last_stats_push_ = last_tick_;
}

// Defined here because destroying the unique_ptr to Parts needs the complete type, which the
// header only declares.
GuiApp::~GuiApp() = default;

const UiEventProxy& GuiApp::events() const { return parts_->events; }
// The check covers the call, not later use: a reference kept and used on another thread is not
// caught.
std::optional<tray::Tray>& GuiApp::tray() { return on_ui(parts_->tray); }
std::optional<window::SettingsWindow>& GuiApp::settings_window() { return on_ui(parts_->settings_window); }
std::optional<server::FocusServer>& GuiApp::focus_server() { return on_ui(parts_->focus_server); }
std::optional<menu::MenuBar>& GuiApp::menu_bar() { return on_ui(parts_->menu_bar); }
std::optional<boost::json::value>& GuiApp::last_delivered_state() { return on_ui(parts_->last_delivered_state); }

void GuiApp::log_info(std::string_view text) const { context_->activity().append(text); }
void GuiApp::log_warn(std::string_view text) const { context_->activity().append_warn(text); }
void GuiApp::log_error(std::string_view text) const { context_->activity().append_error(text); }

void GuiApp::notify_once(Signal signal, const std::string& title, const std::string& body) {
  // The signal counts as shown before the desktop is looked at, so without a desktop it is still
  // used up. Two calls in a row notify once; after clear_signal the next one notifies again.
  if (!shown_signals_.insert(signal).second) return;
  if (desktop_) window::notify_user(*desktop_, title, body);
}

void GuiApp::clear_signal(Signal signal) { shown_signals_.erase(signal); }

}  // namespace veltranquist_bridge::gui::app
