#pragma once
// Starting the browser that shows the settings window: chromium (or
// chromium-browser, google-chrome) on PATH as an app window with a profile of
// its own, else the system's opener. The address carries a one-time launch
// token, so it never goes on a command line where other users could read it:
// the browser is pointed at a private (0600) start page that forwards to it.
// In the test mode nothing is started and the address is written to
// "webview-url" (0600) for a test's own browser.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/gui/platform/window.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::gui::platform::native {

inline constexpr std::string_view kUrlFileName = "webview-url";
inline constexpr std::string_view kStartPageName = "webview-start.html";

struct BrowserSettings {
  std::optional<std::string> path;  // PATH, where the browser and the opener are looked up
  bool start_nothing = false;       // the test mode
  std::filesystem::path metadata_dir;
  std::filesystem::path profile_dir;  // the browser's own user-data folder
  bool as_root = false;               // chromium refuses to start as root unless told
  std::shared_ptr<user_alert::CommandRunner> runner;
};

// Where the window should appear, in logical units.
struct Placement {
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
  bool maximized = false;
};

// "file://" and the path, percent-encoded except for unreserved bytes and "/".
std::string file_url(const std::filesystem::path& path);

// The failure's text: a file that could not be written, no browser or opener
// on PATH, or a launcher that did not start.
std::expected<void, std::string> start_browser(const BrowserSettings& settings, const std::string& url,
                                               const Placement& placement);

}  // namespace veltranquist_bridge::gui::platform::native
