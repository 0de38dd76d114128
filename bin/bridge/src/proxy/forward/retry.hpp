#pragma once
// The upstream send that may be repeated: every part of the request kept so
// that the one permitted replay (and the re-send after a refused bearer)
// builds the same request again. Async code only: pulls in the HTTP client.
#include <memory>
#include <string>

#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/proxy/forward/replay.hpp>

namespace veltranquist_bridge::proxy::forward::retry {

struct SendParts {
  const gateway::http::Client* client = nullptr;
  gateway::http::Method method = gateway::http::Method::Get;
  std::string url;
  std::string path;
  std::shared_ptr<const std::string> body;
};

struct UpstreamSend {
  SendParts parts;
  gateway::http::Headers headers;
  replay::ReplayPolicy policy = replay::ReplayPolicy::Never;

  // The policy follows from the path and the body.
  static UpstreamSend request(SendParts parts, gateway::http::Headers headers);
};

// The answer of any status, or the last failure after at most one replay.
gateway::http::Task<std::expected<gateway::http::Response, gateway::http::HttpError>> send_with_replay(
    const UpstreamSend& send);

}  // namespace veltranquist_bridge::proxy::forward::retry
