#pragma once
// The self-check from the desktop: started by "Re-check" and after every sync;
// its report is stored, summarised in one activity line and answered.
#include <boost/json/value.hpp>

#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::validate {

void on_validate_requested(app::GuiApp& app, UiEvent::ValidateRequested event);
void on_validate_finished(app::GuiApp& app, UiEvent::ValidateFinished event);

// {"any_failed", "rendered", "lines"}
boost::json::value report_value(const ::veltranquist_bridge::validate::report::ValidationReport& report);

}  // namespace veltranquist_bridge::gui::handlers::validate
