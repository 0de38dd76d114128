#pragma once
// The JSON-RPC 2.0 records of the MCP probe over streamable HTTP: request
// bodies and headers, the reading of JSON and event-stream answers, the
// discovery check and the tool listing with its errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>

namespace veltranquist_bridge::proxy::mcp_probe::rpc {

inline constexpr std::string_view kInitializeVersion = "2025-11-25";
inline constexpr std::string_view kCurrentVersion = "2026-07-28";
inline constexpr std::string_view kClientName = "veltranquist-bridge-probe";

struct Transport {
  gateway::http::HttpError error;
};
struct Decode {
  std::string error;
};
struct JsonRpc {
  std::int64_t code = 0;
  std::string message;
};
struct MissingTools {};

struct RpcError {
  std::variant<Transport, Decode, JsonRpc, MissingTools> v;
  // "MCP tools/list transport: {}", "MCP tools/list response: {}", "MCP
  // tools/list returned JSON-RPC error {}: {}", "MCP tools/list response did
  // not contain a result.tools array"
  std::string message() const;
};

// A POST with Authorization, Content-Type and Accept, in that order.
gateway::http::Request post(std::string url, std::string_view authorization);
// "mcp-method" and "mcp-protocol-version".
void stateless(gateway::http::Request& request, std::string_view method);
void with_session(gateway::http::Request& request, const std::optional<std::string>& session_id);

std::string discover_body();
std::string initialize_body();
std::string initialized_notification();
std::string tools_list_stateless_body();
std::string tools_list_session_body();

// The Content-Type value when visible ASCII, else empty.
std::string content_type(const gateway::http::Headers& headers);
// The JSON text of an answer: the joined "data:" lines of an event stream,
// else the body itself.
std::string event_data(std::string_view content_type, std::string_view body);
bool discover_supports_current(std::string_view content_type, std::string_view body);
[[nodiscard]] std::expected<std::vector<McpTool>, RpcError> parse_tools(std::string_view content_type,
                                                                        std::string_view body);

}  // namespace veltranquist_bridge::proxy::mcp_probe::rpc
