#pragma once
// Where every event of the desktop goes, one at a time on the main thread.
#include <boost/json/object.hpp>

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/platform/loop.hpp>
#include <veltranquist_bridge/progress.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::dispatch {

// Never fails: every outcome is a state change, a push, a reply or an activity line.
void dispatch_event(app::GuiApp& app, platform::ActiveLoop& loop, UiEvent event);

// The step-by-step "sync.progress" push of a running sync.
boost::json::object sync_step_payload(const progress::SyncProgress& progress);

}  // namespace veltranquist_bridge::gui::dispatch
