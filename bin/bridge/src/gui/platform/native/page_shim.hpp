#pragma once
// The page side of the browser-backed web view: a script that every HTML page
// of the settings window loads first. It gives the page `window.ipc.postMessage`
// (posted to the loopback listener in order), runs the scripts the native side
// evaluates (read from the listener's event stream), reports the window's
// size, focus and theme, and hands navigations to other origins and new
// windows to the native side.
#include <string>
#include <string_view>

namespace veltranquist_bridge::gui::platform::native {

// Served at "/__qj/shim.js".
std::string_view shim_script();

// Paths the listener answers itself; the page's own handler never sees them.
inline constexpr std::string_view kShimPath = "/__qj/shim.js";
inline constexpr std::string_view kInitPath = "/__qj/init.js";
inline constexpr std::string_view kEventsPath = "/__qj/events";
inline constexpr std::string_view kPostPath = "/__qj/post";
inline constexpr std::string_view kNavigatePath = "/__qj/navigate";
inline constexpr std::string_view kLaunchPath = "/__qj/launch";

// `html` with the shim (and, when `with_init`, the web view's initialisation
// script) loaded right after the opening head tag (after the doctype when the
// document has no head tag), so they run before any script of the page.
std::string inject_shim(std::string_view html, bool with_init);

}  // namespace veltranquist_bridge::gui::platform::native
