#pragma once
// Windows and web views of this platform: a window is a browser window on the
// settings page, and its web view is the page served by a loopback listener of
// its own. What the window system would report (size, position, scale, focus,
// theme, closing) the page reports through the listener; it reaches the
// application as window events on the loop's thread.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <veltranquist_bridge/gui/platform/native/browser_launch.hpp>
#include <veltranquist_bridge/gui/platform/native/event_loop.hpp>
#include <veltranquist_bridge/gui/platform/native/page_server.hpp>
#include <veltranquist_bridge/gui/platform/window.hpp>

namespace veltranquist_bridge::gui::platform::native {

// A browser that was started but whose page has not come up yet is not started
// again within this time.
inline constexpr std::chrono::seconds kLaunchPatience{15};

// The loop's thread only.
struct WindowState {
  WindowId id;
  WindowAttributes attributes;
  bool visible = false;
  bool maximized = false;
  PhysicalSize size;
  std::optional<PhysicalPosition> position;
  double scale = 1.0;
  // Set while a web view is attached.
  PageServer* page = nullptr;
  std::string start_path = "/";
  std::optional<std::chrono::steady_clock::time_point> launched_at;
};

// The screens the page has reported, the loop's thread only.
struct Displays {
  std::vector<Monitor> monitors;
};

class BrowserWindow final : public NativeWindow {
 public:
  BrowserWindow(std::shared_ptr<WindowState> state, BrowserSettings settings);
  WindowId id() const override { return state_->id; }
  // Showing a window whose page is not up starts the browser again.
  void set_visible(bool visible) override;
  void focus() override;
  bool is_maximized() const override { return state_->maximized; }
  void set_maximized(bool maximized) override;
  // Refused: the browser's own title bar moves the window.
  std::expected<void, std::string> drag() override;
  PhysicalSize inner_size() const override { return state_->size; }
  std::optional<PhysicalPosition> outer_position() const override { return state_->position; }
  double scale_factor() const override { return state_->scale; }

  const std::shared_ptr<WindowState>& state() const { return state_; }
  // Starts the browser on a new launch address of the attached page.
  std::expected<void, std::string> launch();

 private:
  void show_page();
  std::shared_ptr<WindowState> state_;
  BrowserSettings settings_;
};

class BrowserWebView final : public WebView {
 public:
  BrowserWebView(std::shared_ptr<WindowState> window, std::unique_ptr<PageServer> server,
                 std::shared_ptr<bool> alive);
  ~BrowserWebView() override;
  std::expected<void, std::string> evaluate_script(std::string_view script) override;
  std::expected<void, std::string> focus() override;
  std::expected<void, std::string> set_bounds(PhysicalPosition origin, PhysicalSize size) override;

  PageServer& server() { return *server_; }

 private:
  std::shared_ptr<WindowState> window_;
  std::unique_ptr<PageServer> server_;
  std::shared_ptr<bool> alive_;
};

class BrowserWindows final : public Windows {
 public:
  BrowserWindows(std::shared_ptr<LoopCore> core, BrowserSettings settings);
  // The screen the page last reported; before that one whose place and size
  // are unknown.
  std::vector<Monitor> monitors() const override;
  std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(const WindowAttributes& attributes) override;
  // Starts the page's listener and the browser; fails when either cannot start.
  std::expected<std::unique_ptr<WebView>, std::string> build_webview(NativeWindow& parent, WebViewSpec spec) override;

 private:
  std::shared_ptr<LoopCore> core_;
  BrowserSettings settings_;
  std::shared_ptr<Displays> displays_ = std::make_shared<Displays>();
  std::uint64_t next_id_ = 0;
};

}  // namespace veltranquist_bridge::gui::platform::native
