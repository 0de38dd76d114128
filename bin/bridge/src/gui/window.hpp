#pragma once
// The desktop's calls out to the rest of the system: a user notification, and
// opening a URL or a path with its default application. None fails its caller:
// each logs its own failure.
#include <string>

#include <veltranquist_bridge/gui/platform/desktop.hpp>

namespace veltranquist_bridge::gui::window {

// Quote characters are dropped from both texts first. Blocks until the
// notification has been handed over.
void notify_user(platform::Desktop& desktop, const std::string& title, const std::string& body);
// `url` has passed the external-URL gate before it gets here.
void open_external_url(platform::Desktop& desktop, const std::string& url);
void open_path(platform::Desktop& desktop, const std::string& path);
void reveal_path(platform::Desktop& desktop, const std::string& path);

}  // namespace veltranquist_bridge::gui::window
