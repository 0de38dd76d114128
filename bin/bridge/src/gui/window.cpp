/*
 * Passes notifications and open requests to the platform's Desktop and turns a failure into a log
 * entry. Nothing is returned, so a caller cannot tell whether the call worked.
 */
#include <veltranquist_bridge/gui/window.hpp>

#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::gui::window {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::window";

}  // namespace

void notify_user(platform::Desktop& desktop, const std::string& title, const std::string& body) {
  // The log keeps the texts as given; only the copies passed to the desktop lose their quotes.
  obs::info(kTarget, "notifying user", {{"title", title}, {"body", body}});
  if (auto shown = desktop.notify(user_alert::without_quotes(title), user_alert::without_quotes(body)); !shown) {
    obs::error(kTarget, "failed to notify user", {{"error", shown.error()}});
  }
}

// Does no checking of its own and hands the URL on unchanged, so callers must pass one already
// accepted.
void open_external_url(platform::Desktop& desktop, const std::string& url) {
  obs::info(kTarget, "opening external url", {{"url", url}});
  if (auto opened = desktop.open_url(url); !opened) {
    obs::error(kTarget, "failed to open external url", {{"url", url}, {"error", opened.error()}});
  }
}

// Only a failure is logged here, unlike the URL case, which also records the attempt.
void open_path(platform::Desktop& desktop, const std::string& path) {
  if (auto opened = desktop.open_path(path); !opened) {
    obs::error(kTarget, "failed to open path", {{"path", path}, {"error", opened.error()}});
  }
}

void reveal_path(platform::Desktop& desktop, const std::string& path) {
  if (auto shown = desktop.reveal_path(path); !shown) {
    obs::error(kTarget, "failed to reveal application", {{"path", path}, {"error", shown.error()}});
  }
}

}  // namespace veltranquist_bridge::gui::window
