#pragma once
// Which request headers of an agent reach the upstream, which the proxy sets
// on the agent's behalf, and which response headers come back. The agent's
// own credential, hop-by-hop headers and the identification headers the
// proxy vouches for itself never pass through.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/gateway/http/headers.hpp>
#include <veltranquist_bridge/proxy/credential.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>

namespace veltranquist_bridge::proxy::forward::headers {

using gateway::http::Headers;

// The dropped-header list (request and response side alike), any letter case.
bool is_dropped_header(std::string_view name);
// An HTTP token, as header names must be.
bool valid_name(std::string_view name);
// No control characters but horizontal tab; bytes from 0x80 pass.
bool valid_value(std::string_view value);

// Appends every passing field: a repeated request header arrives repeated.
void copy_request_headers(const Headers& from, Headers& to);
// Sets every passing field: of a repeated response header the last one wins.
// The fields are moved over, not copied.
void take_response_headers(Headers&& from, Headers& to);

// Vouches for the credential the proxy verified; none (MCP and hook routes)
// or a hook token vouches for nothing.
void stamp_attestation(Headers& to, const std::optional<PresentedCredential>& credential);

// "Bearer {token}", or HeaderBuild("authorization", InvalidValue).
std::expected<std::string, ForwardError> bearer_value(std::string_view token);

struct UpstreamHeaderInputs {
  const Headers& request;
  // None: no "authorization" is set (a managed MCP server off the gateway's
  // origin gets only its own configured headers).
  std::optional<std::string_view> bearer;
  // A managed MCP server's configured headers, iterated by ascending name.
  const std::map<std::string, std::string>* extra = nullptr;
  std::optional<std::string> conversation_id;
  std::optional<PresentedCredential> attest;
};
std::expected<Headers, ForwardError> build_upstream_headers(UpstreamHeaderInputs in);
// The same into `out`, whose fields are replaced; the strings of a map kept
// from one request to the next keep their room.
std::expected<void, ForwardError> build_upstream_headers(UpstreamHeaderInputs in, Headers& out);

// Public hook paths get an "x-ingestion-event-id" (a fresh lower-case v4
// UUID) unless the agent sent one.
std::expected<void, ForwardError> ensure_ingestion_delivery_id(std::string_view path, Headers& to);

}  // namespace veltranquist_bridge::proxy::forward::headers
