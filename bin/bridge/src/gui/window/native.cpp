/*
 * Creates the settings window with its embedded web view, keeps it across closes, and remembers
 * where it stood. open_settings_window starts the focus server, then either focuses the existing
 * window or builds a new one from the stored geometry. From then on on_window_event drives it:
 * resizes reach the web view and the geometry store, and a close request hides the window instead
 * of destroying it. The web view's callbacks queue messages as events, serve the app's own scheme,
 * and send other addresses to the user's browser. Positions and sizes are stored in logical units,
 * while the web view is sized in physical pixels.
 */
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/first_run/record.hpp>
#include <veltranquist_bridge/gui/platform/png.hpp>
#include <veltranquist_bridge/gui/server.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/gui/window/scheme.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/user_alert.hpp>
#include <veltranquist_bridge/web_assets.hpp>
#include <veltranquist_bridge/wire/external_url.hpp>

namespace veltranquist_bridge::gui::window::native {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::window::native";
constexpr std::string_view kStartUrl = "qj://app/index.html";
constexpr std::string_view kBootstrapAsset = "js/ipc-bootstrap.js";
// Also stands in for a monitor's size in work_areas when the platform reports none.
constexpr platform::LogicalSize kInitialSize{1100, 760};
constexpr platform::LogicalSize kMinSize{window_state::kMinWidth, window_state::kMinHeight};
constexpr platform::Rgb kBackground{15, 17, 21};

// Nearest integer, halves away from zero, saturating at T's limits.
template <class T>
T round_saturating(double value) {
  // NaN has to go first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined. For an unsigned T this also turns negatives into 0.
  if (rounded <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(rounded);
}

// The result is used as a divisor, so zero, negative, infinite and NaN scales all become 1.0.
double positive_scale(double scale) { return scale > 0 && std::isfinite(scale) ? scale : 1.0; }

// A refused navigation or new window: opened in the user's browser when the
// external-URL gate takes it.
void open_outside(const std::shared_ptr<platform::Desktop>& desktop, const std::string& url) {
  auto accepted = wire::external_url::ExternalUrl::parse(url);
  if (!accepted) {
    obs::warn(kTarget, "webview navigation refused", {{"url", url}, {"reason", accepted.error().message()}});
    return;
  }
  // Opens the text held by the parsed value, not the raw string the page supplied.
  if (desktop) open_external_url(*desktop, accepted->as_str());
}

// Failure is reported but does not stop the window from opening. The slot then stays empty, so the
// next open_settings_window tries again.
void start_focus_server(app::GuiApp& app) {
  server::FocusServerOptions options;
  const auto lock = single_instance::lock_path(basedirs::data_local_dir(), brand::get().short_name);
  // The record path is derived from the lock path, so a second launch that works out the same lock
  // path can also find the record.
  options.record_path = single_instance::sidecar_path(lock);
  // The handler only queues an event and captures the sender instead of the app, so focusing is
  // left to whoever handles FocusWindow.
  options.on_focus_request = [events = app.events()] { events.send_event(UiEvent::FocusWindow{}); };
  auto started = server::FocusServer::start(std::move(options));
  if (!started) {
    stdio::diag("gui: failed to start settings server: " + started.error().message());
    return;
  }
  // The URL is read before the server is moved into the app on the next line.
  app.log_info("settings ui served at " + started->url());
  app.focus_server().emplace(std::move(*started));
}

// The icon is optional: any problem is logged and the window is created without one.
std::optional<platform::RgbaImage> window_icon() {
  auto decoded = platform::decode_png(brand::get().app_icon_png);
  if (!decoded) {
    obs::warn(kTarget, "window icon PNG failed to decode; running without one", {{"error", decoded.error()}});
    return std::nullopt;
  }
  // The buffer must hold exactly four bytes per pixel, so 32 by 32 needs 4096. Starting the
  // product with size_t keeps it from being computed in a narrower type.
  if (decoded->width == 0 || decoded->height == 0 ||
      decoded->rgba.size() != std::size_t{decoded->width} * decoded->height * 4) {
    obs::warn(kTarget, "window icon rejected; running without one");
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Reports to the diagnostic stream and to the app's log, then returns normally; the application
// goes on without the window.
void fail(app::GuiApp& app, std::string label, WindowError cause) {
  const GuiError error = GuiError::Window{std::move(label), std::move(cause)};
  stdio::diag("gui: native settings window failed: " + error.message());
  app.log_error("native window unavailable: " + error.message());
}

platform::WebViewSpec webview_spec(app::GuiApp& app, platform::PhysicalSize size) {
  platform::WebViewSpec spec;
  spec.url = std::string(kStartUrl);
  spec.background = kBackground;
  spec.origin = {0, 0};
  spec.size = size;
  // If the asset is not found the script is empty and the web view is still built.
  spec.initialization_script = std::string(web_assets::find(kBootstrapAsset).value_or(""));
  // Parsed by the dispatcher, never here: the handler only queues.
  spec.on_ipc_message = [events = app.events()](std::string text) {
    events.send_event(UiEvent::IpcInbound{std::move(text)});
  };
  spec.on_scheme_request = [](const platform::SchemeRequest& request) { return scheme::serve_app_scheme(request); };
  // True lets the web view follow the address. False stops it there, after open_outside has
  // offered the address to the browser.
  spec.on_navigation = [desktop = app.desktop()](const std::string& url) {
    if (stays_in_webview(url)) return true;
    open_outside(desktop, url);
    return false;
  };
  // No stays_in_webview test here: a request for a new window is sent outside or refused, never
  // loaded in the current view.
  spec.on_new_window = [desktop = app.desktop()](const std::string& url) { open_outside(desktop, url); };
  return spec;
}

// Needs an existing settings window, which on_window_event has checked. The geometry is read and
// saved while the window is still visible.
void persist_and_hide(app::GuiApp& app) {
  auto& window = *app.settings_window();
  window.persist_geometry();
  window.window().set_visible(false);
  if (first_run::record::tray_notice_shown()) return;
  // Marked before the notification is attempted, so a missing desktop or a failed notification
  // does not bring the notice back at the next close.
  first_run::record::mark_tray_notice_shown();
  if (!app.desktop()) return;
  const std::string name(brand::get().app_name);
  notify_user(*app.desktop(), name + " is still running",
              "It keeps governing your agents from the notification area. Quit it from the tray menu to stop.");
}

}  // namespace

bool stays_in_webview(std::string_view url) {
  if (url.starts_with("qj://") || url.starts_with("about:")) return true;
  for (std::string_view prefix : {std::string_view("http://qj.localhost"), std::string_view("https://qj.localhost")}) {
    if (!url.starts_with(prefix)) continue;
    // The host must end here: "qj.localhost.example.com" is someone else's,
    // and so is the host after an "@", which makes "qj.localhost:..." user
    // information; after a colon only a port may follow.
    const auto rest = url.substr(prefix.size());
    // The backslash is included because browsers treat it like a slash in http addresses. With no
    // delimiter the result is npos, and the substr below takes the whole rest.
    const auto authority_end = rest.find_first_of("/?#\\");
    const auto authority = rest.substr(0, authority_end);
    if (authority.empty()) return true;
    if (authority.front() != ':') return false;
    return std::ranges::all_of(authority.substr(1), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// Converts each monitor from physical to logical units, the units stored geometry uses. At scale
// 2, a 2880 by 1800 monitor becomes 1440 by 900. The order is kept, one area per monitor.
std::vector<window_state::WorkArea> work_areas(std::span<const platform::Monitor> monitors) {
  std::vector<window_state::WorkArea> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    const double scale = positive_scale(m.scale_factor);
    window_state::WorkArea area;
    // Without a reported position the area keeps its default x and y.
    if (m.position) {
      area.x = round_saturating<std::int32_t>(m.position->x / scale);
      area.y = round_saturating<std::int32_t>(m.position->y / scale);
    }
    if (m.size) {
      area.width = round_saturating<std::uint32_t>(m.size->width / scale);
      area.height = round_saturating<std::uint32_t>(m.size->height / scale);
    } else {
      area.width = static_cast<std::uint32_t>(kInitialSize.width);
      area.height = static_cast<std::uint32_t>(kInitialSize.height);
    }
    out.push_back(area);
  }
  return out;
}

SettingsWindow& SettingsWindow::operator=(SettingsWindow&& other) noexcept {
  // The web view goes before the window it lives in.
  webview_.reset();
  // Replacing the pointer lets go of the old window, which by now has no web view left in it.
  window_ = std::move(other.window_);
  webview_ = std::move(other.webview_);
  last_saved_ = other.last_saved_;
  return *this;
}

// The explicit reset fixes the order, web view before window, whatever order the members are
// declared in.
SettingsWindow::~SettingsWindow() { webview_.reset(); }

// The window may have been hidden by an earlier close, so it is shown before it is focused; the
// web view comes last so that the page gets keyboard input.
void SettingsWindow::focus() {
  window_->set_visible(true);
  window_->focus();
  focus_webview();
}

void SettingsWindow::focus_webview() {
  if (auto focused = webview_->focus(); !focused)
    obs::warn(kTarget, "webview focus failed", {{"error", focused.error()}});
}

// Takes physical pixels and stretches the web view from the window's origin. A failure leaves the
// old bounds in place and is only logged.
void SettingsWindow::resize_webview(std::uint32_t width, std::uint32_t height) {
  if (auto set = webview_->set_bounds({0, 0}, {width, height}); !set) {
    obs::warn(kTarget, "webview set_bounds failed", {{"error", set.error()}});
  }
}

void SettingsWindow::toggle_maximize() { window_->set_maximized(!window_->is_maximized()); }

void SettingsWindow::drag() {
  if (auto dragged = window_->drag(); !dragged)
    obs::debug(kTarget, "window drag ignored", {{"error", dragged.error()}});
}

// Gives nothing when the platform cannot tell the position. It pairs the outer position with the
// inner size, the same pair open_settings_window puts into the window attributes.
std::optional<window_state::WindowGeometry> SettingsWindow::current_geometry() const {
  const auto position = window_->outer_position();
  if (!position) return std::nullopt;
  const double scale = positive_scale(window_->scale_factor());
  const auto size = window_->inner_size();
  window_state::WindowGeometry g;
  g.x = round_saturating<std::int32_t>(position->x / scale);
  g.y = round_saturating<std::int32_t>(position->y / scale);
  // Raised to the minimum, so a window that reports a tiny or zero size is never stored as such.
  g.width = std::max(round_saturating<std::uint32_t>(size.width / scale), window_state::kMinWidth);
  g.height = std::max(round_saturating<std::uint32_t>(size.height / scale), window_state::kMinHeight);
  g.maximized = window_->is_maximized();
  return g;
}

void SettingsWindow::persist_geometry() {
  const auto geometry = current_geometry();
  // Resizing calls this for every event, so an unchanged geometry is dropped before it reaches the
  // store.
  if (!geometry || geometry == last_saved_) return;
  last_saved_ = geometry;
  window_state::save(*geometry);
}

// Safe to call repeatedly: at most one settings window exists, and any failure before the last
// step leaves the slot empty, so a later call starts afresh.
void open_settings_window(app::GuiApp& app, platform::ActiveLoop& loop) {
  // 1-2. The focus server comes first, so a second launch can find this one.
  if (!app.focus_server()) start_focus_server(app);
  if (app.focus_server()) app.log_info("single-instance focus server on " + app.focus_server()->url());

  // 3. Shown again, never made twice.
  if (app.settings_window()) {
    app.settings_window()->focus();
    app.log_info("focusing settings window");
    return;
  }

  // 4-6. Attributes, icon, and the stored place when a monitor still shows it.
  platform::WindowAttributes attributes;
  attributes.title = std::string(brand::get().window_title);
  attributes.inner_size = kInitialSize;
  attributes.min_inner_size = kMinSize;
  attributes.transparent_titlebar = true;
  attributes.icon = window_icon();
  bool maximized = false;
  if (const auto stored = window_state::load()) {
    // The areas and the stored geometry must be in the same units for restore to compare them.
    // When it gives nothing back, the initial size stays and no position is set.
    const auto areas = work_areas(loop.windows().monitors());
    if (const auto restored = window_state::restore(*stored, areas)) {
      attributes.position =
          platform::LogicalPosition{static_cast<double>(restored->x), static_cast<double>(restored->y)};
      attributes.inner_size = {static_cast<double>(restored->width), static_cast<double>(restored->height)};
      maximized = restored->maximized;
    }
  }

  // 7-8.
  auto window = loop.windows().create_window(attributes);
  if (!window) return fail(app, "create_window", WindowError::Os{window.error()});
  // Done before the web view is built, because its starting size is read from the window in the
  // next step.
  if (maximized) (*window)->set_maximized(true);

  // 9-13.
  auto webview = loop.windows().build_webview(**window, webview_spec(app, (*window)->inner_size()));
  if (!webview) {
    const std::string name(brand::get().app_name);
    // Here the user gets an alert as well as the log entry; a failed create_window is only
    // reported through fail.
    user_alert::alert_user(name + " could not start", "The embedded browser failed to initialise: " + webview.error());
    return fail(app, "webview build", WindowError::WebView{webview.error()});
  }

  // 14.
  app.settings_window().emplace(std::move(*window), std::move(*webview));
  app.settings_window()->focus();
  app.log_info("opened native settings window (qj:// custom protocol)");
}

// Events that arrive before the window is stored, or after it is gone, are ignored. A move alone
// saves nothing; the new position is written with the next resize or close.
void on_window_event(app::GuiApp& app, platform::ActiveLoop&, const platform::WindowEvent& event) {
  if (!app.settings_window()) return;
  auto& window = *app.settings_window();
  if (const auto* resized = std::get_if<platform::window_events::Resized>(&event)) {
    window.resize_webview(resized->size.width, resized->size.height);
    window.persist_geometry();
  } else if (std::holds_alternative<platform::window_events::CloseRequested>(event)) {
    persist_and_hide(app);
  } else if (const auto* focused = std::get_if<platform::window_events::Focused>(&event); focused && focused->focused) {
    window.focus_webview();
  } else if (std::holds_alternative<platform::window_events::ScaleFactorChanged>(event)) {
    // The size is read back from the window, in physical pixels, so that the web view fills it at
    // the new scale.
    const auto size = window.window().inner_size();
    window.resize_webview(size.width, size.height);
  }
}

}  // namespace veltranquist_bridge::gui::window::native
