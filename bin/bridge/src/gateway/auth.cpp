/*
 * Carries the three credential exchanges from their inputs to a decoded record or a GatewayError.
 * Each exchange runs in the same order: a builder fills a TokenRequest, the caller's
 * TokenTransport posts it, then a reader decodes the body or transport_error translates the
 * failure. Builders and readers share no state, so code with its own way of sending can call them
 * directly. The endpoint label is written once in the builder and once in the exchange, and both
 * spellings must stay equal.
 */
#include <veltranquist_bridge/gateway/auth.hpp>

#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::gateway::auth {

namespace {

using errors::GatewayError;
using Kind = GatewayError::Kind;

// The HTTP client's wording for a body that did not decode.
http::HttpError decode_error(const veltranquist_json::Error& json_error) {
  return http::HttpError::decode(json_error.message());
}

// The caller picks `kind`, so malformed JSON is reported under the endpoint that sent it.
template <class T>
[[nodiscard]] std::expected<T, GatewayError> decode(std::string_view body, Kind kind) {
  auto r = veltranquist_json::from_str<T>(body);
  if (!r) return std::unexpected(GatewayError::client(kind, decode_error(r.error())));
  // The move matters: returning `*r` would copy the record into the new expected.
  return std::move(*r);
}

}  // namespace

GatewayError transport_error(const TransportFailure& f, std::string_view endpoint, Kind no_response, Kind decode) {
  switch (f.kind) {
    case TransportFailure::Kind::Rejected: {
      // A missing rejection becomes a default one, so the error is built with a non-null pointer.
      auto rejection = f.rejection ? f.rejection : std::make_shared<const errors::GatewayRejection>();
      return GatewayError::rejected(endpoint, f.status, std::move(rejection));
    }
    case TransportFailure::Kind::BodyRead:
      // `error` is optional, and a failure filled in by hand may lack it; the fallback is an error
      // with empty text.
      return GatewayError::client(decode, f.error.value_or(http::HttpError(http::HttpError::Kind::Body, "")));
    // Leaves the switch for the return below, which also serves a default-constructed failure,
    // since NoResponse is the default kind.
    case TransportFailure::Kind::NoResponse: break;
  }
  return GatewayError::client(no_response, f.error.value_or(http::HttpError(http::HttpError::Kind::Request, "")));
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::string percent_encode(std::string_view text) {
  return veltranquist_models::modules::api_paths::percent_encoded(text);
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    // The bytes must be unsigned: where char is signed, a byte above 0x7F would be negative and
    // index outside kHex.
    for (unsigned char c : s) {
      // Not the set percent_encode keeps: here "~" becomes "%7E" and "*" stays, so the two
      // encoders are not interchangeable.
      if (veltranquist_identifiers::ascii::is_alnum(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' ||
          c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        // High digit first: ":" is 0x3A, so "hook:govern hook:track" becomes
        // "hook%3Agovern+hook%3Atrack".
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
      }
    }
  };
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The separator precedes each pair but the first, so no "&" trails and an empty list gives an
    // empty string. Order and duplicate keys are kept.
    if (i > 0) out.push_back('&');
    encode(out, pairs[i].first);
    out.push_back('=');
    encode(out, pairs[i].second);
  }
  return out;
}

// The PAT travels as the bearer and the session in its own header; the body is just an empty JSON
// object.
TokenRequest pat_exchange_request(std::string_view base, std::string_view pat,
                                  const veltranquist_identifiers::SessionId& session_id) {
  return TokenRequest{"pat",
                      join_url(base, "/v1/auth/bridge/pat"),
                      {{"authorization", "Bearer " + std::string(pat)},
                       {"content-type", "application/json"},
                       {"x-session-id", session_id.as_str()}},
                      "{}"};
}

TokenRequest provision_oauth_client_request(std::string_view base, std::string_view bearer) {
  return TokenRequest{"oauth-client",
                      join_url(base, "/v1/auth/bridge/oauth-client"),
                      {{"authorization", "Bearer " + std::string(bearer)}, {"content-type", "application/json"}},
                      "{}"};
}

TokenRequest mint_plugin_hook_token_request(std::string_view token_endpoint, std::string_view client_id,
                                            std::string_view client_secret, std::string_view plugin_id) {
  // The client's credentials go in the form body, with no authorization header. Values are stored
  // raw here because form_urlencode escapes them below; escaping them twice would change a secret
  // that contains "%".
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "client_credentials"},
      {"client_id", std::string(client_id)},
      {"client_secret", std::string(client_secret)},
      {"scope", "hook:govern hook:track"},
      {"audience", "hook"},
      {"plugin_id", std::string(plugin_id)},
  };
  return TokenRequest{"hook-token",
                      std::string(token_endpoint),
                      {{"content-type", "application/x-www-form-urlencoded"}},
                      form_urlencode(form)};
}

std::expected<types::HelperOutput, GatewayError> read_pat_exchange(std::string_view body) {
  auto r = decode<types::auth::AuthResponse>(body, Kind::AuthDecode);
  if (!r) return std::unexpected(r.error());
  // into_output consumes the record, so `r` must not be read afterwards.
  return std::move(*r).into_output();
}

std::expected<types::auth::BridgeOAuthClientResponse, GatewayError> read_oauth_client(std::string_view body) {
  return decode<types::auth::BridgeOAuthClientResponse>(body, Kind::OAuthClientDecode);
}

std::expected<types::auth::HookTokenResponse, GatewayError> read_hook_token(std::string_view body) {
  return decode<types::auth::HookTokenResponse>(body, Kind::HookTokenDecode);
}

std::expected<types::HelperOutput, GatewayError> pat_exchange(TokenTransport& transport, std::string_view base,
                                                              std::string_view pat,
                                                              const veltranquist_identifiers::SessionId& session_id) {
  auto body = transport.post(pat_exchange_request(base, pat, session_id));
  // A body that broke off and a body that is not valid JSON both end as AuthDecode; PatRequest is
  // left for requests that got no answer.
  if (!body) return std::unexpected(transport_error(body.error(), "pat", Kind::PatRequest, Kind::AuthDecode));
  return read_pat_exchange(*body);
}

std::expected<types::auth::BridgeOAuthClientResponse, GatewayError> provision_oauth_client(TokenTransport& transport,
                                                                                           std::string_view base,
                                                                                           std::string_view bearer) {
  auto body = transport.post(provision_oauth_client_request(base, bearer));
  if (!body) {
    return std::unexpected(
        transport_error(body.error(), "oauth-client", Kind::OAuthClientRequest, Kind::OAuthClientDecode));
  }
  return read_oauth_client(*body);
}

std::expected<types::auth::HookTokenResponse, GatewayError> mint_plugin_hook_token(TokenTransport& transport,
                                                                                   std::string_view token_endpoint,
                                                                                   std::string_view client_id,
                                                                                   std::string_view client_secret,
                                                                                   std::string_view plugin_id) {
  // No base is taken, as `token_endpoint` is already the full URL.
  auto body = transport.post(mint_plugin_hook_token_request(token_endpoint, client_id, client_secret, plugin_id));
  if (!body) {
    return std::unexpected(transport_error(body.error(), "hook-token", Kind::HookTokenRequest, Kind::HookTokenDecode));
  }
  return read_hook_token(*body);
}

}  // namespace veltranquist_bridge::gateway::auth
