/*
 * Toggles start at login: it asks the scheduler whether the entry is registered, does the
 * opposite, then refreshes the tray and the page's state. The helpers report only through the
 * activity log, as warnings on failure, so the handler carries on the same way whether a switch
 * worked or not.
 */
#include <veltranquist_bridge/gui/handlers/autostart.hpp>

#include <veltranquist_bridge/config/store/tools.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/install/error.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/update.hpp>

namespace veltranquist_bridge::gui::handlers::autostart {

namespace {

namespace schedule = install::schedule;
using schedule::ScheduleRemoval;
using schedule::ScheduleStatus;

void switch_on(app::GuiApp& app, config::store::tools::ToolRunner& tools) {
  // Looked up at each switch-on, so the entry is registered with the path found now.
  auto binary = update::installed_path(*app.services().update_platform);
  if (!binary) return app.log_warn("start at login: " + binary.error().message());
  auto applied = schedule::apply_gui_autostart(app.autostart(), tools, *binary);
  if (!applied) return app.log_warn("start at login: " + applied.error().message());
  for (const auto& line : *applied) app.log_info(line);
}

void switch_off(app::GuiApp& app, config::store::tools::ToolRunner& tools) {
  auto removed = schedule::remove_gui_autostart(app.autostart(), tools);
  if (!removed) return app.log_warn("start at login: " + removed.error().message());
  // Finding nothing to remove is no failure: the entry may have gone between the status query and
  // the removal.
  if (removed->outcome == ScheduleRemoval::Outcome::NotInstalled) {
    app.log_info("start at login was not registered: " + removed->label);
  } else {
    app.log_info("start at login disabled: " + removed->label);
  }
}

}  // namespace

void on_autostart_toggle_requested(app::GuiApp& app) {
  const auto status = schedule::autostart_status(app.autostart());
  // Without a known state there is no opposite to switch to, so nothing is changed and the refresh
  // is skipped.
  if (status == ScheduleStatus::Unknown) {
    app.log_warn("start at login: could not ask the scheduler whether it is registered");
    return;
  }
  auto& tools = *config::store::tools::system_tool_runner();
  if (status == ScheduleStatus::Installed) {
    switch_off(app, tools);
  } else {
    switch_on(app, tools);
  }
  // Reached after a failed switch too.
  app.refresh_tray();
  emit::emit_state_if_changed(app);
}

}  // namespace veltranquist_bridge::gui::handlers::autostart
