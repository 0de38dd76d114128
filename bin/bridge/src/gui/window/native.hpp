#pragma once
// The settings window: one native window whose whole content is the web view
// showing the page. Opened on request, hidden (not destroyed) when closed.
#include <cstdint>
#include <memory>

#include <veltranquist_bridge/gui/platform/loop.hpp>
#include <veltranquist_bridge/gui/platform/window.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::window::native {

class SettingsWindow {
 public:
  SettingsWindow(std::unique_ptr<platform::NativeWindow> window, std::unique_ptr<platform::WebView> webview)
      : window_(std::move(window)), webview_(std::move(webview)) {}
  SettingsWindow(SettingsWindow&&) noexcept = default;
  SettingsWindow& operator=(SettingsWindow&&) noexcept;
  ~SettingsWindow();

  platform::NativeWindow& window() const { return *window_; }
  platform::WebView& webview() const { return *webview_; }

  // Visible, focused, then the web view focused.
  void focus();
  void focus_webview();
  void resize_webview(std::uint32_t width, std::uint32_t height);
  void toggle_maximize();
  void drag();

 private:
  // The web view is dropped before its window.
  std::unique_ptr<platform::NativeWindow> window_;
  std::unique_ptr<platform::WebView> webview_;
};

// Focuses the window when it exists, else creates it (starting the focus
// server first when none runs). Failures are reported, never returned.
void open_settings_window(app::GuiApp& app, platform::ActiveLoop& loop);

// Size, close, focus and scale-factor events of the settings window.
void on_window_event(app::GuiApp& app, platform::ActiveLoop& loop, const platform::WindowEvent& event);

}  // namespace veltranquist_bridge::gui::window::native

namespace veltranquist_bridge::gui::window {
using native::SettingsWindow;
}
