/*
 * Shows a folder or the application through the app's desktop handle, trying the plugins folder
 * before the configuration one.
 */
#include <veltranquist_bridge/gui/dispatch/folders.hpp>

#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/update.hpp>

namespace veltranquist_bridge::gui::dispatch {

void open_config_folder(app::GuiApp& app) {
  if (!app.desktop()) return;
  const auto plugins = config::paths::org_plugins_effective();
  if (!plugins.path.empty()) {
    window::open_path(*app.desktop(), plugins.path.string());
    return;
  }
  // Reached only when the plugins path is empty; without a status the call ends with nothing
  // opened and nothing logged.
  if (auto status = auth::setup::status()) window::open_path(*app.desktop(), status->layout.config_dir.string());
}

void reveal_application(app::GuiApp& app) {
  // Looked up before the desktop is checked, so a failed lookup is logged even with no desktop.
  auto path = update::installed_path();
  if (!path) {
    app.log_error("locate application: " + path.error().message());
    return;
  }
  if (app.desktop()) window::reveal_path(*app.desktop(), path->string());
}

}  // namespace veltranquist_bridge::gui::dispatch
