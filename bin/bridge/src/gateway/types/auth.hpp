/*
 * Plain data structs, each followed by a VQ_JSON_RECORD line that ties JSON keys to its members. A
 * new member needs its own entry in that line to be part of the JSON form. AuthResponse is the one
 * record with behaviour: it converts itself into the HelperOutput used elsewhere.
 */
#pragma once
// Wire records of the gateway's token endpoints and the sign-in exchanges.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::gateway::types::auth {

// The PAT exchange's answer.
struct AuthResponse {
  std::string token;
  std::uint64_t ttl = 0;
  HeaderMap headers;

  // Callable only on an rvalue, as in std::move(r).into_output(), because token and headers are
  // moved out; the response should not be read afterwards.
  HelperOutput into_output() && { return HelperOutput{std::move(token), ttl, std::move(headers)}; }
};
VQ_JSON_RECORD(AuthResponse, req("token", &AuthResponse::token), req("ttl", &AuthResponse::ttl),
               def("headers", &AuthResponse::headers))

struct HookTokenResponse {
  std::string access_token;
  std::optional<std::string> token_type;
  // Check the sign before converting to an unsigned type such as the ttl above: -1 would become
  // 18446744073709551615 seconds.
  std::int64_t expires_in = 0;  // seconds; the gateway may send a negative value
  std::optional<std::string> scope;
};
VQ_JSON_RECORD(HookTokenResponse, req("access_token", &HookTokenResponse::access_token),
               opt("token_type", &HookTokenResponse::token_type), req("expires_in", &HookTokenResponse::expires_in),
               opt("scope", &HookTokenResponse::scope))

struct BridgeOAuthClientResponse {
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  std::string token_endpoint;
};
VQ_JSON_RECORD(BridgeOAuthClientResponse, req("client_id", &BridgeOAuthClientResponse::client_id),
               req("client_secret", &BridgeOAuthClientResponse::client_secret),
               def("scopes", &BridgeOAuthClientResponse::scopes),
               req("token_endpoint", &BridgeOAuthClientResponse::token_endpoint))

struct SessionPatRequest {
  std::string code;
  std::optional<std::string> device_name;
};
VQ_JSON_RECORD(SessionPatRequest, req("code", &SessionPatRequest::code),
               opt("device_name", &SessionPatRequest::device_name))

struct SessionExchangeRequest {
  std::string code;
};
VQ_JSON_RECORD(SessionExchangeRequest, req("code", &SessionExchangeRequest::code))

}  // namespace veltranquist_bridge::gateway::types::auth
