/*
 * Decides whether a failed upstream send may be repeated: replay_policy sets the limit from path
 * and body, and should_replay holds the actual error against it.
 */
#include <veltranquist_bridge/proxy/forward/replay.hpp>

#include <veltranquist_bridge/proxy/credential.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::proxy::forward::replay {

ReplayPolicy replay_policy(std::string_view path, std::string_view body) {
  if (credential::classify_path(path).kind != credential::RouteClass::Kind::Mcp) return ReplayPolicy::Never;
  auto rpc = veltranquist_json::from_str<JsonRpcMethod>(body);
  // A body that does not parse or names no method is not taken for a tool call and gets the wider
  // policy.
  if (!rpc || !rpc->method) return ReplayPolicy::ConnectOrSend;
  return *rpc->method == "tools/call" ? ReplayPolicy::ConnectOnly : ReplayPolicy::ConnectOrSend;
}

bool should_replay(const gateway::http::HttpError& error, ReplayPolicy policy) {
  using Kind = gateway::http::HttpError::Kind;
  // Tested before the policy, so even a timeout while connecting is not replayed.
  if (error.is_timeout()) return false;
  if (error.kind() == Kind::Body || error.kind() == Kind::Decode) return false;
  switch (policy) {
    case ReplayPolicy::Never: return false;
    case ReplayPolicy::ConnectOnly: return error.is_connect();
    case ReplayPolicy::ConnectOrSend: return error.is_connect() || error.kind() == Kind::Request;
  }
  return false;
}

std::string describe(const gateway::http::HttpError& error) {
  // The client's text already carries its one cause (the detail).
  return error.message();
}

}  // namespace veltranquist_bridge::proxy::forward::replay
