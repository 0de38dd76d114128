#pragma once
// The gateway probe's job itself, apart from the handlers that start it and
// take its outcome, so that those callers do not parse the state's types.
#include <chrono>
#include <cstdint>
#include <string>

#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::gui::handlers::gateway_probe {

// What a probe answers when it cannot even read the configuration.
state::GatewayProbeOutcome unreachable_outcome(std::string gateway, std::string reason);
// Whole milliseconds of an elapsed time, saturating.
std::uint64_t latency_ms(std::chrono::nanoseconds elapsed);
// One probe of the configured gateway: health, identity and the profile's
// catalog. With the sign-in latch engaged the cached bearer is not trusted.
// The client must outlive the task.
runtime::Task<state::GatewayProbeOutcome> probe(const gateway::http::Client& http, bool sign_in_required);

}  // namespace veltranquist_bridge::gui::handlers::gateway_probe
