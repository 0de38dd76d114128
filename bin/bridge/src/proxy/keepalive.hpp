#pragma once
// Keeps an event stream alive: when the upstream has sent nothing for the
// interval, an event-stream comment goes to the agent between two upstream
// pieces, where an event has ended. The upstream's own bytes are passed on
// unchanged.
#include <chrono>
#include <memory>
#include <string_view>

#include <veltranquist_bridge/proxy/message.hpp>

namespace veltranquist_bridge::proxy::keepalive {

inline constexpr std::chrono::seconds kInterval{15};
inline constexpr std::string_view kComment = ": keepalive\n\n";

// The timer is armed now and re-armed on every piece and every comment.
std::unique_ptr<message::BodySource> sse_keepalive(std::unique_ptr<message::BodySource> inner,
                                                   std::chrono::milliseconds interval = kInterval);

}  // namespace veltranquist_bridge::proxy::keepalive
