/*
 * Implements windows and web views with GTK 3 and WebKitGTK. Window signals are turned into events
 * and posted to the loop's core, so the application sees them in a later round, whereas the web
 * view's scheme, message and navigation callbacks call the application's functions directly from
 * GLib's dispatch. A window must exist before a web view can be packed into its content box. Both
 * publish their widgets in a shared shell and withdraw them on destruction, and both hand raw data
 * pointers to signal handlers that have to be disconnected before the data goes.
 */
#include <veltranquist_bridge/gui/platform/native/gtk_windows.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace veltranquist_bridge::gui::platform::native {

namespace {

// The page's request function posts through `window.ipc`; WebKitGTK offers
// the script-message channel under `window.webkit.messageHandlers`.
constexpr std::string_view kIpcShim =
    "window.ipc = window.ipc || { postMessage: function (m) { "
    "window.webkit.messageHandlers.ipc.postMessage(String(m)); } };\n";

// Scales in double so the product cannot overflow an int, then clamps to the unsigned range: 800
// at scale 2 gives 1600, a scale of 0 counts as 1, and a negative size gives 0.
std::uint32_t to_physical(int logical, int scale) {
  const double v = static_cast<double>(logical) * std::max(scale, 1);
  if (v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Either sign is enough: the explicit preference, or a theme name ending in "-dark" such as
// "Adwaita-dark". The name is a copy made by g_object_get, so it is freed here.
bool prefers_dark(GtkSettings* settings) {
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  const bool named_dark = theme != nullptr && g_str_has_suffix(theme, "-dark");
  g_free(theme);
  return dark || named_dark;
}

// What the window's signal handlers need; lives as long as the window.
struct WindowData {
  WindowId id;
  std::shared_ptr<LoopCore> core;
  // The size last reported, kept so that configure events that only move the window post nothing.
  PhysicalSize last_size;

  void post(WindowEvent event) const {
    // Captures the id and the event by value and not this, because the queued work can run after
    // the window and its data are gone.
    core->post([id = id, event = std::move(event)](LoopHandler& handler, ActiveLoop& loop) {
      handler.window_event(loop, id, event);
    });
  }
};

// Owns one reference to the toplevel and borrows the content box, which is the toplevel's child.
// The handlers receive data_ as a bare pointer, so its address must stay fixed while they are
// connected.
class GtkNativeWindow final : public NativeWindow {
 public:
  GtkNativeWindow(GtkWidget* window, GtkWidget* content, std::unique_ptr<WindowData> data, std::shared_ptr<Shell> shell)
      : window_(window), content_(content), data_(std::move(data)), shell_(std::move(shell)) {
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                       // Hidden by the application, never destroyed here.
                       static_cast<WindowData*>(d)->post(window_events::CloseRequested{});
                       // TRUE stops GTK's default handling, which would destroy the window while
                       // this object still uses it.
                       return TRUE;
                     }),
                     data_.get());
    g_signal_connect(window_, "configure-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventConfigure*, gpointer d) -> gboolean {
                       auto* data = static_cast<WindowData*>(d);
                       int width = 0;
                       int height = 0;
                       // GTK reports logical units; the events and getters of this class use
                       // physical pixels, hence the scaling below.
                       gtk_window_get_size(GTK_WINDOW(w), &width, &height);
                       const int scale = gtk_widget_get_scale_factor(w);
                       PhysicalSize size;
                       size.width = to_physical(width, scale);
                       size.height = to_physical(height, scale);
                       if (size != data->last_size) {
                         data->last_size = size;
                         data->post(window_events::Resized{size});
                       }
                       // FALSE lets GTK's own handling of the event go on, which it needs to lay
                       // out the window's contents.
                       return FALSE;
                     }),
                     data_.get());
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                       static_cast<WindowData*>(d)->post(window_events::Focused{true});
                       return FALSE;
                     }),
                     data_.get());
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                       static_cast<WindowData*>(d)->post(window_events::Focused{false});
                       return FALSE;
                     }),
                     data_.get());
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(+[](GtkWidget* w, GParamSpec*, gpointer d) {
                       static_cast<WindowData*>(d)->post(
                           window_events::ScaleFactorChanged{static_cast<double>(gtk_widget_get_scale_factor(w))});
                     }),
                     data_.get());
    // The settings object is shared by the widgets of a screen and outlives this window, so
    // destroying the window would not remove the handlers connected to it.
    settings_ = gtk_widget_get_settings(window_);
    // Both properties feed prefers_dark, so both are watched; a change that touches the two can
    // post the same answer twice.
    for (const char* signal : {"notify::gtk-application-prefer-dark-theme", "notify::gtk-theme-name"}) {
      g_signal_connect(settings_, signal, G_CALLBACK(+[](GtkSettings* s, GParamSpec*, gpointer d) {
                         static_cast<WindowData*>(d)->post(window_events::ThemeChanged{prefers_dark(s)});
                       }),
                       data_.get());
    }
    // The window and content have to be set before attach_menu_bar, which does nothing without a
    // content box and needs the window for the accelerators.
    shell_->window = window_;
    shell_->content = content_;
    // Behaves like the close button: it only posts a request, and the application decides what
    // happens. The captured pointer is valid only while this window lives, so the destructor
    // clears the function.
    shell_->hide = [data = data_.get()] { data->post(window_events::CloseRequested{}); };
    shell_->attach_menu_bar();
  }

  ~GtkNativeWindow() override {
    // Disconnected first, since destroying the window below can still emit signals, and their
    // handlers would read data_.
    g_signal_handlers_disconnect_by_data(settings_, data_.get());
    g_signal_handlers_disconnect_by_data(window_, data_.get());
    // Another window may have taken over the shell since; its entries are then left alone.
    if (shell_->window == window_) {
      shell_->window = nullptr;
      shell_->content = nullptr;
      shell_->hide = nullptr;
      // Taken out of the box first, because destroying the window destroys the children it still
      // holds.
      if (shell_->menu_bar != nullptr && gtk_widget_get_parent(shell_->menu_bar) == content_) {
        gtk_container_remove(GTK_CONTAINER(content_), shell_->menu_bar);
      }
    }
    // Destroying makes GTK let go of the toplevel; the unref after it gives back the reference
    // taken in create_window.
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  WindowId id() const override { return data_->id; }
  void set_visible(bool visible) override {
    if (visible) {
      // Child widgets start out hidden, so the content box, the menu bar and the web view are
      // shown along with the window.
      gtk_widget_show_all(window_);
    } else {
      gtk_widget_hide(window_);
    }
  }
  // Presenting also shows a hidden window, besides raising it and asking for the focus.
  void focus() override { gtk_window_present(GTK_WINDOW(window_)); }
  bool is_maximized() const override { return gtk_window_is_maximized(GTK_WINDOW(window_)); }
  // Only a request to the window manager, so is_maximized may still give the old answer right
  // afterwards.
  void set_maximized(bool maximized) override {
    if (maximized) {
      gtk_window_maximize(GTK_WINDOW(window_));
    } else {
      gtk_window_unmaximize(GTK_WINDOW(window_));
    }
  }
  std::expected<void, std::string> drag() override {
    // The page asks for this only where it covers the title bar itself; here
    // the window manager's title bar moves the window.
    return std::unexpected(std::string("the window manager's title bar moves this window"));
  }
  // Asks GTK afresh instead of using last_size, so the result does not depend on a configure event
  // having come in.
  PhysicalSize inner_size() const override {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const int scale = gtk_widget_get_scale_factor(window_);
    return {to_physical(width, scale), to_physical(height, scale)};
  }
  std::optional<PhysicalPosition> outer_position() const override {
    // Before the window is realized it has no window-system counterpart, and so no position worth
    // reporting.
    if (!gtk_widget_get_realized(window_)) return std::nullopt;
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const int scale = std::max(gtk_widget_get_scale_factor(window_), 1);
    // Logical to physical, as for sizes: x = 100 at scale 2 gives 200. Negative coordinates are
    // kept, since a window may lie left of or above the origin.
    return PhysicalPosition{x * scale, y * scale};
  }
  double scale_factor() const override { return static_cast<double>(gtk_widget_get_scale_factor(window_)); }

  GtkWidget* content() const { return content_; }

 private:
  GtkWidget* window_;
  GtkWidget* content_;
  GtkSettings* settings_ = nullptr;
  std::unique_ptr<WindowData> data_;
  std::shared_ptr<Shell> shell_;
};

// Kept on the heap so that the pointer given to the callbacks stays the same when ownership moves
// from build_webview into the web view object.
struct WebViewData {
  WebViewSpec spec;
};

// Answers one request for the private scheme. The body is either owned by the response, and then
// copied, or static data that the stream reads in place.
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  const std::string_view body = response.body();
  GInputStream* stream = nullptr;
  if (!response.owned_body.empty()) {
    // WebKit may read the stream after this function has returned and the response is gone, so the
    // stream gets its own copy and frees it with g_free.
    stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), static_cast<gssize>(body.size()),
                                                 g_free);
  } else {
    // The embedded assets live as long as the program.
    stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  }
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // WebKit takes the content type through a call of its own; the header is also appended below
    // with the others.
    if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  // The request holds what it still needs of the answer and the stream, so only the references
  // made here are dropped.
  g_object_unref(answer);
  g_object_unref(stream);
}

// Owns one reference each to the view, its context and its content manager, all taken over from
// build_webview.
class GtkWebView final : public WebView {
 public:
  GtkWebView(GtkWidget* view, WebKitWebContext* context, WebKitUserContentManager* content,
             std::unique_ptr<WebViewData> data, std::shared_ptr<Shell> shell)
      : view_(view), context_(context), content_(content), data_(std::move(data)), shell_(std::move(shell)) {
    shell_->webview = view_;
  }
  ~GtkWebView() override {
    g_signal_handlers_disconnect_by_data(content_, data_.get());
    g_signal_handlers_disconnect_by_data(view_, data_.get());
    if (shell_->webview == view_) shell_->webview = nullptr;
    // There is no parent any more if the window was destroyed first, as that takes the view out of
    // its box.
    if (GtkWidget* parent = gtk_widget_get_parent(view_)) gtk_container_remove(GTK_CONTAINER(parent), view_);
    g_object_unref(view_);
    g_object_unref(content_);
    g_object_unref(context_);
  }

  // Success means only that the script was handed over. No callback is passed, so an exception
  // thrown by the script is not reported to the caller.
  std::expected<void, std::string> evaluate_script(std::string_view script) override {
    // Handed over at once; the page runs it in order. The scripts test for
    // the page's bus themselves, so nothing waits for an answer.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
  }
  std::expected<void, std::string> focus() override {
    gtk_widget_grab_focus(view_);
    return {};
  }
  std::expected<void, std::string> set_bounds(PhysicalPosition, PhysicalSize) override {
    // The window's box lays the web view out over the whole content area.
    return {};
  }

 private:
  GtkWidget* view_;
  WebKitWebContext* context_;
  WebKitUserContentManager* content_;
  std::unique_ptr<WebViewData> data_;
  std::shared_ptr<Shell> shell_;
};

// Works for navigation and new-window decisions only, the two kinds that carry a navigation
// action. WebKit keeps ownership of the URI, so it is copied; a null one becomes an empty string.
std::string request_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

}  // namespace

// Can be called at any time and more than once: it returns while the bar or the content box is
// lacking, or when the bar already sits in a container.
void Shell::attach_menu_bar() {
  if (menu_bar == nullptr || content == nullptr || gtk_widget_get_parent(menu_bar) != nullptr) return;
  gtk_box_pack_start(GTK_BOX(content), menu_bar, FALSE, FALSE, 0);
  // Moves the bar to the top of the box, whatever was packed before it.
  gtk_box_reorder_child(GTK_BOX(content), menu_bar, 0);
  // Menu shortcuts reach a window only through an accelerator group added to it.
  if (accel != nullptr && window != nullptr) gtk_window_add_accel_group(GTK_WINDOW(window), accel);
}

// Gives an empty list without a display. Each monitor is scaled by its own factor: one at x = 1920
// with scale 2 is reported at 3840.
std::vector<Monitor> GtkWindows::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    Monitor m;
    m.position = PhysicalPosition{area.x * scale, area.y * scale};
    m.size = PhysicalSize{to_physical(area.width, scale), to_physical(area.height, scale)};
    m.scale_factor = scale;
    out.push_back(m);
  }
  return out;
}

// Builds the window but does not show it; that is left to set_visible.
std::expected<std::unique_ptr<NativeWindow>, std::string> GtkWindows::create_window(
    const WindowAttributes& attributes) {
  if (gdk_display_get_default() == nullptr) return std::unexpected(std::string("no display to open a window on"));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK keeps a reference of its own to a toplevel; this one belongs to the GtkNativeWindow and is
  // released in its destructor.
  g_object_ref_sink(window);
  gtk_window_set_title(GTK_WINDOW(window), attributes.title.c_str());
  // GTK takes whole logical units, so a width of 799.6 is rounded to 800.
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(attributes.inner_size.width)),
                              static_cast<int>(std::lround(attributes.inner_size.height)));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(std::lround(attributes.min_inner_size.width));
  hints.min_height = static_cast<int>(std::lround(attributes.min_inner_size.height));
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (attributes.position) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(attributes.position->x)),
                    static_cast<int>(std::lround(attributes.position->y)));
  }
  // An icon with a zero side is skipped, as a pixbuf needs both dimensions to be positive.
  if (attributes.icon && attributes.icon->width > 0 && attributes.icon->height > 0) {
    const auto& icon = *attributes.icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // Eight bits per channel with alpha make four bytes a pixel, so a row of a 32-pixel icon is
    // 128 bytes with no padding. The pixbuf refers to the bytes object, which holds a copy of the
    // pixels.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  // A vertical box, so the menu bar can sit above the web view.
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), content);

  auto data = std::make_unique<WindowData>();
  data->id = WindowId{++next_id_};
  data->core = core_;
  return std::make_unique<GtkNativeWindow>(window, content, std::move(data), shell_);
}

// Sets up the context, the content manager and the view in that order, since the view takes the
// other two when it is constructed. The page is loaded last.
std::expected<std::unique_ptr<WebView>, std::string> GtkWindows::build_webview(NativeWindow& parent, WebViewSpec spec) {
  // The content box is known only to this class, so a window of another kind cannot take the view.
  auto* window = dynamic_cast<GtkNativeWindow*>(&parent);
  if (window == nullptr) return std::unexpected(std::string("the parent is not a window of this platform"));

  auto data = std::make_unique<WebViewData>();
  data->spec = std::move(spec);

  // Its own context, nothing kept on disk: the private scheme is registered
  // on it, so the page exists only inside this web view.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes WebKit treat pages of the scheme as a secure origin; the next call lets cross-origin
  // requests to it follow the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, "qj");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qj");
  webkit_web_context_register_uri_scheme(
      context, "qj",
      +[](WebKitURISchemeRequest* request, gpointer d) {
        const auto& spec = static_cast<WebViewData*>(d)->spec;
        SchemeRequest asked;
        asked.uri = webkit_uri_scheme_request_get_uri(request);
        // A null method leaves the request's default in place.
        if (const char* method = webkit_uri_scheme_request_get_http_method(request)) asked.method = method;
        // Answered before the callback returns, on the thread that dispatches GLib, so a slow
        // handler holds up the window too.
        finish_scheme_request(request, spec.on_scheme_request(asked));
      },
      data.get(), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The shim comes first so that the initialization script can already use window.ipc.
  const std::string init = std::string(kIpcShim) + data->spec.initialization_script;
  // Injected at document start, before the page's own scripts run, and into the top frame only, so
  // embedded frames do not get the shim.
  WebKitUserScript* script = webkit_user_script_new(init.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
    // No view exists yet at this point, so these two references are all that has to be given back.
    g_object_unref(content);
    g_object_unref(context);
    return std::unexpected(std::string("the page's message channel could not be registered"));
  }
  g_signal_connect(content, "script-message-received::ipc",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer d) {
                     // Queued as it came; the dispatcher reads it.
                     gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     static_cast<WebViewData*>(d)->spec.on_ipc_message(text ? text : "");
                     g_free(text);
                   }),
                   data.get());

  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // Takes ownership of the new, floating view, so it survives being removed from its box until the
  // web view object releases it.
  g_object_ref_sink(view);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const auto& bg = data->spec.background;
  // GdkRGBA channels run from 0 to 1, so a byte of 51 becomes 0.2; the alpha of 1 keeps the
  // background opaque.
  const GdkRGBA background{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);

  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer d) -> gboolean {
                     const auto& spec = static_cast<WebViewData*>(d)->spec;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       // The application decides on each navigation, the first load below
                       // included, so it has to accept the start address or the view stays blank.
                       if (spec.on_navigation(request_uri(decision))) {
                         webkit_policy_decision_use(decision);
                       } else {
                         webkit_policy_decision_ignore(decision);
                       }
                       return TRUE;
                     }
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       // The address is only reported to the application; the request itself is
                       // dropped, so no second view appears.
                       spec.on_new_window(request_uri(decision));
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // The remaining kind, a decision about a response, is left to WebKit's
                     // default.
                     return FALSE;
                   }),
                   data.get());
  // No page opens a window of its own.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   data.get());

  // Expands and fills, so the view takes all the height the menu bar leaves.
  gtk_box_pack_end(GTK_BOX(window->content()), view, TRUE, TRUE, 0);
  // Loading starts only now that the scheme, the scripts and the handlers are in place; the first
  // request already needs them.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), data->spec.url.c_str());
  return std::make_unique<GtkWebView>(view, context, content, std::move(data), shell_);
}

}  // namespace veltranquist_bridge::gui::platform::native
