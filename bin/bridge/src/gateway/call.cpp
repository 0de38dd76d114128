// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gateway/call.hpp>

#include <chrono>

namespace veltranquist_bridge::gateway::call {

http::Request request(const GatewayClient& client, http::Method method, std::string_view path,
                      std::string_view bearer) {
  http::Request out(method, client.url(path));
  // An empty bearer leaves the header out altogether, which is how calls without a credential are
  // made.
  if (!bearer.empty()) out.headers.append("authorization", "Bearer " + std::string(bearer));
  return out;
}

// `client`, `span` and the text behind `label` are held by reference across suspensions, so they
// must outlive the task.
runtime::Task<std::expected<http::Response, GatewayError>> send(const GatewayClient& client, http::Request request,
                                                                CallSpan& span, GatewayError::Kind no_response,
                                                                std::string_view label) {
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await client.http().send(std::move(request));
  if (!sent) co_return std::unexpected(GatewayError::client(no_response, sent.error()));
  // Comes before the success check, which takes the response away, so refused answers are recorded
  // too.
  record_span(span, *sent, start);
  co_return co_await ensure_success(std::move(*sent), label);
}

}  // namespace veltranquist_bridge::gateway::call
