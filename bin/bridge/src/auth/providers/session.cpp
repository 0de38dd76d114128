// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/auth/providers/session.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/call.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::auth::providers::session {

// Both outcomes are errors, so this provider never yields a bearer. They differ in what the chain
// learns: not configured when the session is disabled, or a failure asking for sign-in when it is
// enabled.
AuthResult SessionProvider::check() const {
  if (!enabled_) return std::unexpected(AuthError::not_configured());
  return std::unexpected(AuthError::failed("session", AuthFailedSource::sign_in_required()));
}

// Neither argument is used, hence no names; the answer depends on the enabled flag alone.
Task<AuthResult> SessionProvider::authenticate(veltranquist_identifiers::SessionId, const Client&) {
  co_return check();
}

namespace {

// The number is the priority, 20 here against 10 for the PAT provider.
const AuthProviderRegistration kRegistration{&boxed_provider, 20};
const Registered<AuthProviderRegistration> kRegistered{kRegistration};

}  // namespace

std::unique_ptr<AuthProvider> boxed_provider(const config::Config& config) {
  return std::make_unique<SessionProvider>(SessionProvider::create(config));
}

std::string build_auth_url(std::string_view gateway_url, const std::optional<std::string>& callback) {
  while (!gateway_url.empty() && gateway_url.back() == '/') gateway_url.remove_suffix(1);
  // The brand's path is appended as it stands and must bring its own leading slash, because the
  // loop above has removed any from the gateway.
  std::string url = std::string(gateway_url) + std::string(brand::get().device_link_path);
  // Encoding keeps an "&" or "#" in the callback from ending the redirect value early. An empty
  // callback still adds "?redirect="; only an absent one leaves the query out.
  if (callback) url += "?redirect=" + percent_encode(*callback);
  return url;
}

Task<std::expected<veltranquist_models::bridge::gateway::DevicePatResponse, gateway::GatewayError>>
exchange_session_pat(const gateway::GatewayClient& client, gateway::types::auth::SessionPatRequest request,
                     veltranquist_identifiers::SessionId session_id) {
  using gateway::GatewayError;
  namespace http = gateway::http;
  static constexpr std::string_view kEndpoint = "session-pat";
  // Created before the request and alive until the coroutine ends, so it spans both the sending
  // and the decoding of the answer.
  gateway::CallSpan span("session_pat_exchange", {{"session_id", session_id.as_str()}, {"endpoint", "session-pat"}});

  auto post = gateway::call::request(client, http::Method::Post, "/v1/auth/bridge/session-pat", "");
  gateway::call::json_body(post, request);
  // The session id travels as a header, separate from the JSON body that carries the request.
  post.headers.append("x-session-id", session_id.as_str());
  // The error kind tells callers which step failed: PostRequest is passed for the sending,
  // AuthDecode for reading the answer.
  auto ok = co_await gateway::call::send(client, std::move(post), span, GatewayError::Kind::PostRequest, kEndpoint);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await gateway::call::read_json<veltranquist_models::bridge::gateway::DevicePatResponse>(
      std::move(*ok), GatewayError::Kind::AuthDecode);
}

}  // namespace veltranquist_bridge::auth::providers::session
