#pragma once
// The loopback listener behind the browser-backed web view: 127.0.0.1 on a
// port the system chooses, on a thread of its own. The browser sees
// http://127.0.0.1:{port}/…; every request that is not the shim's own is
// answered by the web view's scheme handler as "qj://app" + path and query.
//
// Nothing is served without the per-launch session secret: a one-time launch
// URL sets it as an HttpOnly, SameSite=Strict cookie, every later request must
// carry it, the Host header must name the listener itself and every request
// other than GET and HEAD must come from the listener's own origin.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/gui/platform/native/page_messages.hpp>
#include <veltranquist_bridge/gui/platform/window.hpp>
#include <veltranquist_bridge/tasks.hpp>

namespace veltranquist_bridge::gui::platform::native {

// Called on the listener's thread; each hands its work on and returns at once.
// An answer function may be called from any thread, at most once; one dropped
// without being called answers the request with 503.
struct PageServerHandlers {
  std::function<void(std::vector<PageMessage>)> on_messages;
  std::function<void(SchemeRequest, std::function<void(SchemeResponse)>)> on_scheme_request;
  std::function<void(std::string, std::function<void(bool)>)> on_navigation;
  // The last event stream closed and none came back within the grace time:
  // the page is gone (its window was closed).
  std::function<void()> on_page_gone;
  // The web view's initialisation script, served beside the shim.
  std::string initialization_script;
};

struct PageServerTimings {
  std::chrono::milliseconds close_grace{2000};
  // The longest a request waits for the main thread's answer.
  std::chrono::milliseconds answer_timeout{30000};
  std::chrono::milliseconds keep_alive{15000};
  // An idle or slow connection is closed after this long.
  std::chrono::milliseconds request_timeout{60000};
};

class PageServer {
 public:
  struct Impl;
  [[nodiscard]] static std::expected<std::unique_ptr<PageServer>, std::string> start(PageServerHandlers handlers,
                                                                                     PageServerTimings timings = {});
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  // Stops and joins the listener's thread; open connections are dropped.
  ~PageServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}"
  std::string origin() const;
  // A new launch address for `path` (for example "/index.html"): it sets the
  // session cookie once and then loads `path`. Only the newest is valid.
  std::string launch_url(std::string_view path);
  // Whether a page holds an event stream open now.
  bool page_connected() const;
  // Hands the script to every connected page, in call order; refused when no
  // page is connected. Any thread.
  std::expected<void, std::string> deliver(std::string_view script);
  // An address of the listener's own origin as the page's handlers know it
  // ("qj://app/…"); any other address unchanged.
  std::string as_app_url(std::string_view url) const;

 private:
  PageServer(std::shared_ptr<Impl> impl, tasks::OwnedThread thread);
  std::shared_ptr<Impl> impl_;
  tasks::OwnedThread thread_;
};

}  // namespace veltranquist_bridge::gui::platform::native
