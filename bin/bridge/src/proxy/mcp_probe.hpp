#pragma once
// Whether an agent on this machine can use each managed MCP server through
// the local proxy right now, and which tools it offers: the probe speaks the
// MCP handshake and a tool listing to the server's loopback URL with the
// loopback bearer, as an agent does. It never fails: every failure is part
// of the result, and it writes no log lines.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

namespace veltranquist_bridge::proxy::mcp_probe {

inline constexpr std::chrono::seconds kRequestLimit{6};
inline constexpr std::size_t kSnippetBytes = 200;

// A client for 127.0.0.1 with a 6-second limit on every whole exchange.
[[nodiscard]] std::expected<gateway::http::Client, gateway::http::HttpError> build_client(
    gateway::http::Executor executor);

// Trimmed; past 200 bytes cut at a character boundary and ended with "…".
std::string snippet(std::string_view text);

// One record per registry key, in ascending key order (exactly one
// "no-servers" record for an empty registry).
runtime::Task<std::vector<McpServerAuth>> probe_all(const LoopbackEndpoint& endpoint,
                                                    const mcp_registry::McpRegistry& registry);
// None when `id` is no key of the registry.
runtime::Task<std::optional<McpServerAuth>> probe_server(const LoopbackEndpoint& endpoint,
                                                         const mcp_registry::McpRegistry& registry, std::string id);
runtime::Task<McpServerAuth> probe_one(const LoopbackEndpoint& endpoint, const gateway::http::Client& client,
                                       std::string id);

}  // namespace veltranquist_bridge::proxy::mcp_probe
