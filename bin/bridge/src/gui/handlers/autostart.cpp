#include <veltranquist_bridge/gui/handlers/autostart.hpp>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>
#include <veltranquist_bridge/update.hpp>

namespace veltranquist_bridge::gui::handlers::autostart {

namespace {

using install::schedule::ScheduleStatus;
using install::schedule::StatusCache;

// This build registers no login agent of its own: the scheduler's side of
// start at login is the installer's, so a change is refused in words.
constexpr std::string_view kUnsupported = "registering the login agent is not supported by this build";

}  // namespace

void on_autostart_toggle_requested(app::GuiApp& app) {
  const auto status = app.autostart().get(StatusCache::Agent::Login).value_or(ScheduleStatus::Unknown);
  if (status == ScheduleStatus::Unknown) {
    app.log_warn("start at login: could not ask the scheduler whether it is registered");
    return;
  }
  if (status == ScheduleStatus::NotInstalled) {
    if (auto binary = update::installed_path(); !binary) {
      app.log_warn("start at login: " + binary.error().message());
    } else {
      app.log_warn("start at login: " + std::string(kUnsupported));
    }
  } else {
    app.log_warn("start at login: " + std::string(kUnsupported));
  }
  app.refresh_tray();
  emit::emit_state_if_changed(app);
}

}  // namespace veltranquist_bridge::gui::handlers::autostart
