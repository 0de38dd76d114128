#pragma once
// The request frame most gateway calls share: build, send, record the span,
// check the status, decode the body. Async code only (pulls in the HTTPS client).
#include <expected>
#include <string>
#include <string_view>

#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::gateway::call {

// A request to `path` below the client's base, with the bearer when one is given.
http::Request request(const GatewayClient& client, http::Method method, std::string_view path, std::string_view bearer);

// Sets the record as the JSON body ("application/json").
template <class T>
void json_body(http::Request& request, const T& record) {
  request.headers.append("content-type", "application/json");
  request.body = veltranquist_json::to_string(record);
}

// Sends; no response is `no_response` with the client's error. Records
// `status` and `latency_ms` and passes only a 2xx answer (else `Rejected`
// with `label`, a static text).
runtime::Task<std::expected<http::Response, GatewayError>> send(const GatewayClient& client, http::Request request,
                                                                CallSpan& span, GatewayError::Kind no_response,
                                                                std::string_view label);

// The whole body decoded as T; a read or JSON failure is `decode`.
template <class T>
runtime::Task<std::expected<T, GatewayError>> read_json(http::Response response, GatewayError::Kind decode) {
  auto body = co_await response.body.read_all();
  if (!body) co_return std::unexpected(GatewayError::client(decode, body.error()));
  auto parsed = veltranquist_json::from_str<T>(*body);
  if (!parsed)
    co_return std::unexpected(GatewayError::client(decode, http::HttpError::decode(parsed.error().message())));
  co_return std::move(*parsed);
}

}  // namespace veltranquist_bridge::gateway::call
