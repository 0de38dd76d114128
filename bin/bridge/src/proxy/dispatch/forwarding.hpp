#pragma once
// What the request service does with the outcome of a forward: the "req out"
// log lines and activity lines, the OAuth challenge for MCP clients whose
// credential failed, and the not-found answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>
#include <veltranquist_bridge/proxy/message.hpp>

namespace veltranquist_bridge::proxy::dispatch::forwarding {

void log_forwarded(activity::ActivityLog& log, const message::RequestInfo& info, unsigned status,
                   std::uint64_t latency_ms);
// `client_left`: the client went away while the forward ran, so the error
// (an exchange given up, say) is its leaving and not the upstream's fault.
void log_forward_failure(activity::ActivityLog& log, const message::RequestInfo& info,
                         const forward::ForwardError& error, std::uint64_t latency_ms, bool client_left = false);

// 401 with a WWW-Authenticate challenge naming the gateway's protected-resource
// metadata of the server, for a credential failure on "/mcp/{slug}"; none otherwise.
std::optional<message::Response> mcp_auth_challenge(const forward::ForwardError& error, std::string_view path,
                                                    std::string_view gateway_base);

// 404 with the text as body (no Connection header).
message::Response not_found_response(std::string text);

}  // namespace veltranquist_bridge::proxy::dispatch::forwarding
