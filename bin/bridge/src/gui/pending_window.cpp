// Stand-ins until the desktop services are built; that work replaces this file.
#include <veltranquist_bridge/gui/window.hpp>

namespace veltranquist_bridge::gui::window {

void notify_user(platform::Desktop& desktop, const std::string& title, const std::string& body) {
  (void)desktop.notify(title, body);
}
void open_external_url(platform::Desktop& desktop, const std::string& url) { (void)desktop.open_url(url); }
void open_path(platform::Desktop& desktop, const std::string& path) { (void)desktop.open_path(path); }
void reveal_path(platform::Desktop& desktop, const std::string& path) { (void)desktop.reveal_path(path); }

}  // namespace veltranquist_bridge::gui::window
