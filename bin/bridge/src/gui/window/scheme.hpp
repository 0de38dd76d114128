#pragma once
// The private "qj" scheme of the settings window: every request of the web
// view is answered from the embedded web assets, nothing from disk or network.
#include <veltranquist_bridge/gui/platform/window.hpp>

namespace veltranquist_bridge::gui::window::scheme {

// Host "app" only; "/" means the index. 200 with the body, its content type,
// "no-store, must-revalidate" and "nosniff"; else 404 "not found".
platform::SchemeResponse serve_app_scheme(const platform::SchemeRequest& request);

}  // namespace veltranquist_bridge::gui::window::scheme
