#pragma once
// What the MCP probe reports per managed server: its state, the tools it
// listed, the status and latency of the first exchange and what went wrong.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/verdict.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::proxy::mcp_probe {

using verdict::McpAuthState;

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  bool operator==(const McpTool&) const = default;
};
VQ_JSON_RECORD(McpTool, req("name", &McpTool::name), opt("description", &McpTool::description))

struct McpServerAuth {
  std::string id;
  std::string url;
  McpAuthState state = McpAuthState::Unknown;
  std::vector<McpTool> tools;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::uint64_t probed_at_unix = 0;
  bool operator==(const McpServerAuth&) const = default;
};
VQ_JSON_RECORD(McpServerAuth, req("id", &McpServerAuth::id), req("url", &McpServerAuth::url),
               req("state", &McpServerAuth::state), req("tools", &McpServerAuth::tools),
               opt("http_status", &McpServerAuth::http_status).with_null(),
               opt("latency_ms", &McpServerAuth::latency_ms).with_null(),
               opt("error", &McpServerAuth::error).with_null(),
               opt("session_id", &McpServerAuth::session_id).with_null(),
               req("probed_at_unix", &McpServerAuth::probed_at_unix))

// The states whose result says nothing about the server (tone unknown).
constexpr bool is_conclusive(McpAuthState s) { return verdict::tone_of(s) != verdict::Tone::Unknown; }

}  // namespace veltranquist_bridge::proxy::mcp_probe
