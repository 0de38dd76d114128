#pragma once
// Where every event of the desktop goes, one at a time on the main thread.
#include <boost/json/fwd.hpp>

#include <veltranquist_bridge/gui/platform/loop.hpp>

// The event and the progress appear only in the signatures; the callers that
// build them include gui/events.hpp and progress.hpp.
namespace veltranquist_bridge::gui::events {
struct UiEvent;
}
namespace veltranquist_bridge::gui {
using events::UiEvent;
}
namespace veltranquist_bridge::progress {
struct SyncProgress;
}
namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::dispatch {

// Never fails: every outcome is a state change, a push, a reply or an activity line.
void dispatch_event(app::GuiApp& app, platform::ActiveLoop& loop, UiEvent event);

// The step-by-step "sync.progress" push of a running sync.
boost::json::object sync_step_payload(const progress::SyncProgress& progress);

}  // namespace veltranquist_bridge::gui::dispatch
