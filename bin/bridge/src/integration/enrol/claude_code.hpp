#pragma once
// Claude Code's enrolment on its own, for the callers that run it without the
// other hosts' profile facts.
#include <veltranquist_bridge/integration/enrol.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::integration::enrol::run {

// Claude Code's enrolment: the gateway keys merged into its settings.
Report claude_code_report(const BridgeContext& ctx);

}  // namespace veltranquist_bridge::integration::enrol::run
