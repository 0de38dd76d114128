#pragma once
// The desktop's gateway probe: health, identity and latency of the configured
// gateway measured in the background, and what its outcome changes.
#include <optional>

#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::gateway_probe {

void on_gateway_probe_requested(app::GuiApp& app, UiEvent::GatewayProbeRequested event);
// Starts a probe of the current gateway; its end posts `GatewayProbeFinished`.
void spawn_probe(app::GuiApp& app, std::optional<wire::ipc::ReplyTarget> reply_to);
void on_gateway_probe_finished(app::GuiApp& app, UiEvent::GatewayProbeFinished event);

}  // namespace veltranquist_bridge::gui::handlers::gateway_probe
