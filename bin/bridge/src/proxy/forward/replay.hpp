#pragma once
// When a failed upstream send is tried once more: only on MCP routes, a
// "tools/call" only when no connection was made at all (the tool may already
// have run otherwise), any other MCP request also when the request failed to
// go out. Model traffic is never repeated.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/gateway/http/error.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::proxy::forward::replay {

enum class ReplayPolicy : std::uint8_t { Never = 0, ConnectOnly = 1, ConnectOrSend = 2 };

struct JsonRpcMethod {
  std::optional<std::string> method;
};
VQ_JSON_RECORD(JsonRpcMethod, opt("method", &JsonRpcMethod::method))

ReplayPolicy replay_policy(std::string_view path, std::string_view body);
bool should_replay(const gateway::http::HttpError& error, ReplayPolicy policy);
// The error's text followed by each cause not already part of it.
std::string describe(const gateway::http::HttpError& error);

}  // namespace veltranquist_bridge::proxy::forward::replay
