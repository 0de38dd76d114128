#pragma once
// The desktop's gateway probe: health, identity and latency of the configured
// gateway measured in the background, and what its outcome changes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::gateway_probe {

void on_gateway_probe_requested(app::GuiApp& app, UiEvent::GatewayProbeRequested event);
// Starts a probe of the current gateway; its end posts `GatewayProbeFinished`.
void spawn_probe(app::GuiApp& app, std::optional<wire::ipc::ReplyTarget> reply_to);
void on_gateway_probe_finished(app::GuiApp& app, UiEvent::GatewayProbeFinished event);

// What a probe answers when it cannot even read the configuration.
state::GatewayProbeOutcome unreachable_outcome(std::string gateway, std::string reason);
// Whole milliseconds of an elapsed time, saturating.
std::uint64_t latency_ms(std::chrono::nanoseconds elapsed);
// One probe of the configured gateway: health, identity and the profile's
// catalog. With the sign-in latch engaged the cached bearer is not trusted.
// The client must outlive the task.
runtime::Task<state::GatewayProbeOutcome> probe(const gateway::http::Client& http, bool sign_in_required);

}  // namespace veltranquist_bridge::gui::handlers::gateway_probe
