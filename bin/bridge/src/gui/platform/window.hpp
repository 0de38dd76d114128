#pragma once
// Windows and the embedded web view, as the desktop application needs them:
// one window whose whole content is a web view that loads the page from the
// private "qj" scheme, talks to the native side through one script-message
// channel and is answered by evaluated scripts. Implemented by the platform
// layer (gui/platform/) and by the fakes of the testing library.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <veltranquist_bridge/gui/platform/loop.hpp>

namespace veltranquist_bridge::gui::platform {

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// One monitor as the window system reports it; either part may be unknown.
struct Monitor {
  std::optional<PhysicalPosition> position;
  std::optional<PhysicalSize> size;
  double scale_factor = 1.0;
};

// An 8-bit RGBA image, rows top to bottom.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct WindowAttributes {
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  std::optional<LogicalPosition> position;  // none: the window system places it
  // The content extends under a transparent title bar.
  bool transparent_titlebar = false;
  std::optional<RgbaImage> icon;
};

class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual WindowId id() const = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void focus() = 0;
  virtual bool is_maximized() const = 0;
  virtual void set_maximized(bool maximized) = 0;
  // Starts moving the window with the pressed mouse button; the refusal's text.
  virtual std::expected<void, std::string> drag() = 0;
  virtual PhysicalSize inner_size() const = 0;
  // None when the window system cannot tell.
  virtual std::optional<PhysicalPosition> outer_position() const = 0;
  virtual double scale_factor() const = 0;
};

// A request of the web view for the private scheme: the whole URI
// ("qj://app/index.html?x=1") and the method.
struct SchemeRequest {
  std::string uri;
  std::string method = "GET";
};

struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  // An owned body (the rendered index, error texts) or a view of bytes that
  // live as long as the program (the embedded assets).
  std::string owned_body;
  std::string_view static_body;
  std::string_view body() const { return owned_body.empty() ? static_body : std::string_view(owned_body); }
};

struct WebViewSpec {
  std::string url;  // the start URL, "qj://app/index.html"
  Rgb background;
  PhysicalPosition origin;
  PhysicalSize size;
  // Runs before any script of every page load.
  std::string initialization_script;
  // Every text the page posts through `window.ipc.postMessage`, unchanged.
  std::function<void(std::string)> on_ipc_message;
  // Answers every request of the "qj" scheme.
  std::function<SchemeResponse(const SchemeRequest&)> on_scheme_request;
  // Whether the web view may navigate to the URL (false: refused).
  std::function<bool(const std::string&)> on_navigation;
  // A page asked for a new window at the URL; it is always refused.
  std::function<void(const std::string&)> on_new_window;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // The text of the refusal when the script could not be handed to the page.
  virtual std::expected<void, std::string> evaluate_script(std::string_view script) = 0;
  virtual std::expected<void, std::string> focus() = 0;
  virtual std::expected<void, std::string> set_bounds(PhysicalPosition origin, PhysicalSize size) = 0;
};

class Windows {
 public:
  virtual ~Windows() = default;
  // In the order the system lists them.
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::expected<std::unique_ptr<NativeWindow>, std::string> create_window(
      const WindowAttributes& attributes) = 0;
  // The web view fills `parent`; it must be dropped before the window.
  virtual std::expected<std::unique_ptr<WebView>, std::string> build_webview(NativeWindow& parent,
                                                                             WebViewSpec spec) = 0;
};

}  // namespace veltranquist_bridge::gui::platform
