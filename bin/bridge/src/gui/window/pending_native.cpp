// Stand-ins until the settings window is built; that work replaces this file.
#include <veltranquist_bridge/gui/window/native.hpp>

#include <veltranquist_bridge/gui/app.hpp>

namespace veltranquist_bridge::gui::window::native {

SettingsWindow& SettingsWindow::operator=(SettingsWindow&& other) noexcept {
  // The old web view is released before the old window that shows it, the same order the
  // destructor keeps.
  webview_ = std::move(other.webview_);
  window_ = std::move(other.window_);
  return *this;
}

// Members are destroyed in reverse order of declaration, so the web view would go first anyway;
// the reset spells that out and does nothing on a moved-from object, whose pointer is null.
SettingsWindow::~SettingsWindow() { webview_.reset(); }

void SettingsWindow::focus() {
  // Closing only hides the window, so it has to be made visible again before it takes the focus.
  window_->set_visible(true);
  window_->focus();
  focus_webview();
}
void SettingsWindow::focus_webview() { (void)webview_->focus(); }
void SettingsWindow::resize_webview(std::uint32_t width, std::uint32_t height) {
  (void)webview_->set_bounds({0, 0}, {width, height});
}
void SettingsWindow::toggle_maximize() { window_->set_maximized(!window_->is_maximized()); }
void SettingsWindow::drag() { (void)window_->drag(); }

void open_settings_window(app::GuiApp& app, platform::ActiveLoop& loop) {
  if (app.settings_window) {
    app.settings_window->focus();
    return;
  }
  auto window = loop.windows().create_window({"Settings", {1100, 760}, {800, 600}, std::nullopt, true, std::nullopt});
  if (!window) return;
  platform::WebViewSpec spec;
  spec.url = "qj://app/index.html";
  // Starts the page at the window's full inner size; later changes arrive through
  // `resize_webview`.
  spec.size = (*window)->inner_size();
  spec.on_ipc_message = [events = app.events](std::string text) {
    events.send_event(UiEvent::IpcInbound{std::move(text)});
  };
  spec.on_scheme_request = [](const platform::SchemeRequest&) { return platform::SchemeResponse{404}; };
  spec.on_navigation = [](const std::string&) { return false; };
  spec.on_new_window = [](const std::string&) {};
  auto webview = loop.windows().build_webview(**window, std::move(spec));
  // On failure the local window is destroyed on return and `app.settings_window` stays empty, so
  // the next request starts from the beginning.
  if (!webview) return;
  app.settings_window.emplace(std::move(*window), std::move(*webview));
  app.settings_window->focus();
}

void on_window_event(app::GuiApp& app, platform::ActiveLoop&, const platform::WindowEvent& event) {
  if (!app.settings_window) return;
  if (const auto* resized = std::get_if<platform::window_events::Resized>(&event)) {
    app.settings_window->resize_webview(resized->size.width, resized->size.height);
  } else if (std::holds_alternative<platform::window_events::CloseRequested>(event)) {
    // `app.settings_window` stays set, so the next open request only shows and focuses this same
    // window.
    app.settings_window->window().set_visible(false);
  } else if (const auto* focused = std::get_if<platform::window_events::Focused>(&event); focused && focused->focused) {
    app.settings_window->focus_webview();
  }
}

}  // namespace veltranquist_bridge::gui::window::native
