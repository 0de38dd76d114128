#pragma once
// The settings window: one native window whose whole content is the web view
// showing the page. Opened on request, hidden (not destroyed) when closed.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/gui/platform/loop.hpp>
#include <veltranquist_bridge/gui/platform/window.hpp>
#include <veltranquist_bridge/window_state.hpp>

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
  // Outer position and inner size in logical units, raised to the minimum
  // size; none when the window system cannot tell the position.
  std::optional<window_state::WindowGeometry> current_geometry() const;
  // Saves the current geometry unless it is unknown or the one saved last.
  void persist_geometry();

 private:
  // The web view is dropped before its window.
  std::unique_ptr<platform::NativeWindow> window_;
  std::unique_ptr<platform::WebView> webview_;
  std::optional<window_state::WindowGeometry> last_saved_;
};

// Every monitor in logical units: its own scale factor; (0, 0) when it has no
// position, 1100 x 760 when it has no size.
std::vector<window_state::WorkArea> work_areas(std::span<const platform::Monitor> monitors);

// Whether the web view may load `url` itself: the private scheme, "about:",
// or the private scheme as some engines present it (http(s)://qj.localhost).
bool stays_in_webview(std::string_view url);

// Focuses the window when it exists, else creates it (starting the focus
// server first when none runs). Failures are reported, never returned.
void open_settings_window(app::GuiApp& app, platform::ActiveLoop& loop);

// Size, close, focus and scale-factor events of the settings window.
void on_window_event(app::GuiApp& app, platform::ActiveLoop& loop, const platform::WindowEvent& event);

}  // namespace veltranquist_bridge::gui::window::native

namespace veltranquist_bridge::gui::window {
using native::SettingsWindow;
}
