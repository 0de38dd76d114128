/*
 * Makes a page in an external browser behave like a native window. BrowserWindow, BrowserWebView
 * and the posted callbacks share one WindowState, whose page pointer is set while a web view
 * exists. What the page reports enters through the PageServer callbacks, is posted to the LoopCore
 * and takes effect there; orders to the page go the other way as scripts. create_window opens
 * nothing on screen: build_webview starts the server, sets the page and only then launches the
 * browser.
 */
#include <veltranquist_bridge/gui/platform/native/browser_window.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::gui::platform::native {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::platform::native";
constexpr std::string_view kAppOrigin = "qj://app";

// Clamps before the cast, since converting an out-of-range double to an integer is undefined; NaN
// and infinities give 0. As std::uint32_t, 2.5 gives 3 and -3.0 gives 0.
template <class T>
T rounded(double v) {
  if (!std::isfinite(v)) return 0;
  const double r = std::round(v);
  return static_cast<T>(std::clamp(r, static_cast<double>(std::numeric_limits<T>::min()),
                                   static_cast<double>(std::numeric_limits<T>::max())));
}

// CSS pixels to physical ones at the page's device pixel ratio.
void apply(WindowState& w, Displays& d, const PageMessage& m) {
  // The scale comes first because the conversions below use it: width 800 at scale 1.5 is stored
  // as 1200. A zero or negative scale is ignored, since launch() divides by the stored one.
  if (m.scale && *m.scale > 0) w.scale = *m.scale;
  // Half a pair is ignored, so a stored size or position never mixes old and new values.
  if (m.width && m.height) w.size = {rounded<std::uint32_t>(*m.width * w.scale), rounded<std::uint32_t>(*m.height * w.scale)};
  if (m.x && m.y) w.position = PhysicalPosition{rounded<std::int32_t>(*m.x * w.scale), rounded<std::int32_t>(*m.y * w.scale)};
  // Replaces the whole list with the one screen the page reports.
  if (m.screen) {
    d.monitors = {Monitor{PhysicalPosition{rounded<std::int32_t>(m.screen->x * w.scale),
                                           rounded<std::int32_t>(m.screen->y * w.scale)},
                          PhysicalSize{rounded<std::uint32_t>(m.screen->width * w.scale),
                                       rounded<std::uint32_t>(m.screen->height * w.scale)},
                          w.scale}};
  }
}

// One message's effect on the loop's thread: at most one handler callback.
void deliver_message(LoopHandler& handler, ActiveLoop& loop, WindowState& w, Displays& d, const WebViewSpec& spec,
                     const PageMessage& m) {
  switch (m.kind) {
    case PageMessageKind::Ipc:
      if (m.text && spec.on_ipc_message) spec.on_ipc_message(*m.text);
      return;
    case PageMessageKind::Hello: {
      const PhysicalSize before = w.size;
      apply(w, d, m);
      // The page has answered, so the waiting period in show_page() ends; if this page is lost
      // later, a new browser can be started at once.
      w.launched_at.reset();
      // The first report often only confirms the known size, and then no Resized event is sent.
      if (w.size != before) handler.window_event(loop, w.id, window_events::Resized{w.size});
      return;
    }
    case PageMessageKind::Resize:
      apply(w, d, m);
      handler.window_event(loop, w.id, window_events::Resized{w.size});
      return;
    // Only stored, for the placement of a later launch; WindowEvent has no kind for moves.
    case PageMessageKind::Moved:
      apply(w, d, m);
      return;
    case PageMessageKind::Scale:
      apply(w, d, m);
      handler.window_event(loop, w.id, window_events::ScaleFactorChanged{w.scale});
      return;
    case PageMessageKind::Focus:
      handler.window_event(loop, w.id, window_events::Focused{m.focused.value_or(false)});
      return;
    case PageMessageKind::Theme:
      handler.window_event(loop, w.id, window_events::ThemeChanged{m.dark.value_or(false)});
      return;
    case PageMessageKind::NewWindow:
      if (m.url && spec.on_new_window) spec.on_new_window(*m.url);
      return;
  }
}

}  // namespace

BrowserWindow::BrowserWindow(std::shared_ptr<WindowState> state, BrowserSettings settings)
    : state_(std::move(state)), settings_(std::move(settings)) {}

// Needs the page that build_webview sets. The state is in physical pixels and Placement in logical
// ones, so values are divided by the scale: 1200 at 1.5 asks for 800.
std::expected<void, std::string> BrowserWindow::launch() {
  if (state_->page == nullptr) return std::unexpected(std::string("the window has no web view"));
  Placement placement;
  placement.size = LogicalSize{state_->size.width / state_->scale, state_->size.height / state_->scale};
  if (state_->position) {
    placement.position = LogicalPosition{state_->position->x / state_->scale, state_->position->y / state_->scale};
  }
  placement.maximized = state_->maximized;
  auto started = start_browser(settings_, state_->page->launch_url(state_->start_path), placement);
  // Set only on success, so a failed start does not hold back the next attempt.
  if (started) state_->launched_at = std::chrono::steady_clock::now();
  return started;
}

void BrowserWindow::show_page() {
  PageServer* page = state_->page;
  if (page == nullptr) return;
  if (page->page_connected()) {
    (void)page->deliver("window.focus()");
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // A browser started a moment ago may still be loading its page; without this check a second show
  // would open a second window. Once kLaunchPatience has passed without a greeting, it is launched
  // again.
  if (state_->launched_at && now - *state_->launched_at < kLaunchPatience) return;
  if (auto started = launch(); !started) {
    obs::error(kTarget, "settings window browser could not be started", {{"error", started.error()}});
  }
}

void BrowserWindow::set_visible(bool visible) {
  // Stored before the page is told to close, because on_page_gone reads it to tell hiding from the
  // user closing the window.
  state_->visible = visible;
  if (visible) {
    show_page();
  } else if (state_->page != nullptr && state_->page->page_connected()) {
    (void)state_->page->deliver("window.close()");
  }
}

void BrowserWindow::focus() { show_page(); }

void BrowserWindow::set_maximized(bool maximized) {
  if (state_->maximized == maximized) return;
  // Kept even when no page is connected, since launch() passes it to the next browser.
  state_->maximized = maximized;
  if (state_->page == nullptr || !state_->page->page_connected()) return;
  if (maximized) {
    (void)state_->page->deliver(
        "window.moveTo(screen.availLeft || 0, screen.availTop || 0);"
        "window.resizeTo(screen.availWidth, screen.availHeight);");
    return;
  }
  // resizeTo sets the outer size while the state holds the content size, so the script adds the
  // frame: 800 of content with 16 of frame asks for 816.
  const double w = state_->size.width / state_->scale, h = state_->size.height / state_->scale;
  (void)state_->page->deliver("window.resizeTo(" + std::to_string(std::lround(w)) +
                              " + window.outerWidth - window.innerWidth, " + std::to_string(std::lround(h)) +
                              " + window.outerHeight - window.innerHeight);");
}

std::expected<void, std::string> BrowserWindow::drag() {
  return std::unexpected(std::string("the browser's own title bar moves this window"));
}

BrowserWebView::BrowserWebView(std::shared_ptr<WindowState> window, std::unique_ptr<PageServer> server,
                               std::shared_ptr<bool> alive)
    : window_(std::move(window)), server_(std::move(server)), alive_(std::move(alive)) {}

// Work already posted for this view checks the shared flag and then does nothing. The flag is a
// plain bool, so the view must be destroyed on the loop's thread, where that work reads it. The
// page pointer does not own the server and must be cleared before the server goes.
BrowserWebView::~BrowserWebView() {
  *alive_ = false;
  if (window_->page == server_.get()) window_->page = nullptr;
}

std::expected<void, std::string> BrowserWebView::evaluate_script(std::string_view script) {
  return server_->deliver(script);
}

std::expected<void, std::string> BrowserWebView::focus() {
  // Until the page is up there is nothing to focus; the browser takes focus itself.
  if (server_->page_connected()) (void)server_->deliver("window.focus()");
  return {};
}

std::expected<void, std::string> BrowserWebView::set_bounds(PhysicalPosition, PhysicalSize) {
  // The page always fills the browser window.
  return {};
}

BrowserWindows::BrowserWindows(std::shared_ptr<LoopCore> core, BrowserSettings settings)
    : core_(std::move(core)), settings_(std::move(settings)) {}

std::vector<Monitor> BrowserWindows::monitors() const {
  // Until a page has reported its screen, one default Monitor stands in, so the list is never
  // empty.
  if (displays_->monitors.empty()) return {Monitor{}};
  return displays_->monitors;
}

std::expected<std::unique_ptr<NativeWindow>, std::string> BrowserWindows::create_window(
    const WindowAttributes& attributes) {
  auto state = std::make_shared<WindowState>();
  state->id = WindowId{++next_id_};
  state->attributes = attributes;
  // The pixel ratio is unknown until the page reports, so the requested size is stored unscaled. A
  // window asked for at 800 whose page greets with width 800 and scale 2 becomes 1600 and gets a
  // Resized event.
  state->size = PhysicalSize{rounded<std::uint32_t>(attributes.inner_size.width),
                             rounded<std::uint32_t>(attributes.inner_size.height)};
  if (attributes.position) {
    state->position = PhysicalPosition{rounded<std::int32_t>(attributes.position->x),
                                       rounded<std::int32_t>(attributes.position->y)};
  }
  return std::make_unique<BrowserWindow>(std::move(state), settings_);
}

std::expected<std::unique_ptr<WebView>, std::string> BrowserWindows::build_webview(NativeWindow& parent,
                                                                                  WebViewSpec spec) {
  auto* window = dynamic_cast<BrowserWindow*>(&parent);
  if (window == nullptr) return std::unexpected(std::string("the web view needs a window of this platform"));
  const std::shared_ptr<WindowState>& state = window->state();
  // One web view per window: the state has a single page pointer.
  if (state->page != nullptr) return std::unexpected(std::string("the window already holds a web view"));

  // Shared by the callbacks and the work they post, which may outlive the view.
  auto handlers = std::make_shared<const WebViewSpec>(std::move(spec));
  auto alive = std::make_shared<bool>(true);
  auto core = core_;
  auto displays = displays_;

  PageServerHandlers h;
  h.initialization_script = handlers->initialization_script;
  h.on_messages = [core, state, displays, handlers, alive](std::vector<PageMessage> batch) {
    for (PageMessage& m : batch) {
      core->post([state, displays, handlers, alive, m = std::move(m)](LoopHandler& handler, ActiveLoop& loop) {
        // Checked when the work runs, not when it is posted, because an earlier message of the
        // same batch may already have led to the view's destruction.
        if (*alive) deliver_message(handler, loop, *state, *displays, *handlers, m);
      });
    }
  };
  h.on_scheme_request = [core, handlers, alive](SchemeRequest request, std::function<void(SchemeResponse)> answer) {
    core->post([handlers, alive, request = std::move(request), answer = std::move(answer)](LoopHandler&,
                                                                                           ActiveLoop&) {
      if (*alive && handlers->on_scheme_request) answer(handlers->on_scheme_request(request));
    });
  };
  h.on_navigation = [core, handlers, alive](std::string url, std::function<void(bool)> answer) {
    core->post([handlers, alive, url = std::move(url), answer = std::move(answer)](LoopHandler&, ActiveLoop&) {
      // Without a navigation handler the answer is false, so the page may not navigate.
      if (*alive) answer(handlers->on_navigation ? handlers->on_navigation(url) : false);
    });
  };
  h.on_page_gone = [core, state, alive] {
    core->post([state, alive](LoopHandler& handler, ActiveLoop& loop) {
      // A page that goes while the window should be visible counts as a close request; after
      // set_visible(false) its going is expected and reports nothing.
      if (*alive && state->visible) handler.window_event(loop, state->id, window_events::CloseRequested{});
    });
  };

  auto server = PageServer::start(std::move(h));
  if (!server) return std::unexpected(server.error());
  const std::string& url = handlers->url;
  state->start_path = url.starts_with(kAppOrigin) && url.size() > kAppOrigin.size() ? url.substr(kAppOrigin.size()) : "/";
  // Must precede launch(), which fails without a page. The pointer stays valid when the owning
  // server pointer moves into the view below.
  state->page = server->get();
  auto view = std::make_unique<BrowserWebView>(state, std::move(*server), alive);
  // On failure the view is destroyed on return, which clears the page pointer, so build_webview
  // can be tried again on the same window.
  if (auto started = window->launch(); !started) return std::unexpected(started.error());
  return view;
}

}  // namespace veltranquist_bridge::gui::platform::native
