// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/forward/retry.hpp>

#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::proxy::forward::retry {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::proxy::forward::retry";

// Refers to the kept fields and body: `send` outlives every attempt.
gateway::http::Request build(const UpstreamSend& send) {
  gateway::http::Request r(send.parts.method, send.parts.url);
  r.headers_ref = &send.headers;
  r.body_ref = send.parts.body.get();
  return r;
}

}  // namespace

UpstreamSend UpstreamSend::request(SendParts parts, gateway::http::Headers headers) {
  const auto policy =
      replay::replay_policy(parts.path, parts.body ? std::string_view(*parts.body) : std::string_view());
  return UpstreamSend{std::move(parts), std::move(headers), policy};
}

namespace {

gateway::http::Task<std::expected<gateway::http::Response, gateway::http::HttpError>> send_replaying(
    const UpstreamSend& send) {
  auto first = co_await send.parts.client->send(build(send));
  if (first || !replay::should_replay(first.error(), send.policy)) co_return first;
  obs::warn(kTarget, "upstream socket failed before a response; replaying once on a fresh connection",
            {{"url", send.parts.url}, {"error", replay::describe(first.error())}});
  co_return co_await send.parts.client->send(build(send));
}

}  // namespace

gateway::http::Task<std::expected<gateway::http::Response, gateway::http::HttpError>> send_with_replay(
    const UpstreamSend& send) {
  // Model traffic is never repeated: the client's own send is awaited as it
  // is, without a coroutine frame around it for every request.
  if (send.policy == replay::ReplayPolicy::Never) return send.parts.client->send(build(send));
  return send_replaying(send);
}

}  // namespace veltranquist_bridge::proxy::forward::retry
