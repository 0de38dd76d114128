#pragma once
// The gateway's three credential endpoints: PAT exchange, OAuth-client
// provisioning and plugin hook tokens. Building each request and reading each
// answer needs no network; the exchange itself goes through `TokenTransport`,
// which the gateway client implements with its shared HTTPS client.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/gateway/http/error.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_bridge/gateway/types/auth.hpp>
#include <veltranquist_identifiers/session.hpp>

namespace veltranquist_bridge::gateway::auth {

// One POST as the token endpoints send it. `url` is complete (the hook-token
// endpoint is not joined with the base). Headers are sent in this order.
struct TokenRequest {
  std::string_view endpoint;  // "pat", "oauth-client", "hook-token"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// How a token request failed before a usable body arrived.
struct TransportFailure {
  enum class Kind {
    NoResponse,  // connection, TLS, name lookup, time-out
    Rejected,    // a non-2xx status, already checked and logged by the client
    BodyRead,    // a 2xx answer whose body broke off
  };
  Kind kind = Kind::NoResponse;
  std::optional<http::HttpError> error;                       // NoResponse, BodyRead
  unsigned status = 0;                                        // Rejected
  std::shared_ptr<const errors::GatewayRejection> rejection;  // Rejected

  static TransportFailure no_response(http::HttpError e) { return {Kind::NoResponse, std::move(e), 0, nullptr}; }
  static TransportFailure body_read(http::HttpError e) { return {Kind::BodyRead, std::move(e), 0, nullptr}; }
  static TransportFailure rejected(unsigned status, std::shared_ptr<const errors::GatewayRejection> r) {
    return {Kind::Rejected, std::nullopt, status, std::move(r)};
  }
};

// Failures of these endpoints are `errors::GatewayError` with the endpoint's
// request, decode and `Rejected` variants.

// Sends one request with the client's default time limit, records the span
// fields `status` and `latency_ms`, applies the success check with
// `request.endpoint` as label, and returns the 2xx body.
class TokenTransport {
 public:
  virtual ~TokenTransport() = default;
  [[nodiscard]] virtual std::expected<std::string, TransportFailure> post(const TokenRequest& request) = 0;
};

// A transport failure as the endpoint's error: `no_response` or `decode`
// with the client's error, or `Rejected` with `endpoint` as label.
errors::GatewayError transport_error(const TransportFailure& failure, std::string_view endpoint,
                                     errors::GatewayError::Kind no_response, errors::GatewayError::Kind decode);

// The base with every trailing "/" removed, then the path.
std::string join_url(std::string_view base, std::string_view path);

// Letters, digits and "-._~" kept; every other byte as "%XX" (upper case).
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as
// "+", every other byte as "%XX".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

TokenRequest pat_exchange_request(std::string_view base, std::string_view pat,
                                  const veltranquist_identifiers::SessionId& session_id);
TokenRequest provision_oauth_client_request(std::string_view base, std::string_view bearer);
TokenRequest mint_plugin_hook_token_request(std::string_view token_endpoint, std::string_view client_id,
                                            std::string_view client_secret, std::string_view plugin_id);

// Answer bodies to records; an unreadable body is the endpoint's decode error.
[[nodiscard]] std::expected<types::HelperOutput, errors::GatewayError> read_pat_exchange(std::string_view body);
[[nodiscard]] std::expected<types::auth::BridgeOAuthClientResponse, errors::GatewayError> read_oauth_client(
    std::string_view body);
[[nodiscard]] std::expected<types::auth::HookTokenResponse, errors::GatewayError> read_hook_token(
    std::string_view body);

[[nodiscard]] std::expected<types::HelperOutput, errors::GatewayError> pat_exchange(
    TokenTransport& transport, std::string_view base, std::string_view pat,
    const veltranquist_identifiers::SessionId& session_id);
[[nodiscard]] std::expected<types::auth::BridgeOAuthClientResponse, errors::GatewayError> provision_oauth_client(
    TokenTransport& transport, std::string_view base, std::string_view bearer);
[[nodiscard]] std::expected<types::auth::HookTokenResponse, errors::GatewayError> mint_plugin_hook_token(
    TokenTransport& transport, std::string_view token_endpoint, std::string_view client_id,
    std::string_view client_secret, std::string_view plugin_id);

}  // namespace veltranquist_bridge::gateway::auth
