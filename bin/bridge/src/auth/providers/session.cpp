#include <veltranquist_bridge/auth/providers/session.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::auth::providers::session {

AuthResult SessionProvider::check() const {
  if (!enabled_) return std::unexpected(AuthError::not_configured());
  return std::unexpected(AuthError::failed("session", AuthFailedSource::sign_in_required()));
}

Task<AuthResult> SessionProvider::authenticate(veltranquist_identifiers::SessionId, const Client&) { co_return check(); }

namespace {

const AuthProviderRegistration kRegistration{&boxed_provider, 20};
const Registered<AuthProviderRegistration> kRegistered{kRegistration};

}  // namespace

std::unique_ptr<AuthProvider> boxed_provider(const config::Config& config) {
  return std::make_unique<SessionProvider>(SessionProvider::create(config));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string build_auth_url(std::string_view gateway_url, const std::optional<std::string>& callback) {
  while (!gateway_url.empty() && gateway_url.back() == '/') gateway_url.remove_suffix(1);
  std::string url = std::string(gateway_url) + std::string(brand::get().device_link_path);
  if (callback) url += "?redirect=" + percent_encode(*callback);
  return url;
}

Task<std::expected<veltranquist_models::bridge::gateway::DevicePatResponse, gateway::GatewayError>>
exchange_session_pat(const gateway::GatewayClient& client, gateway::types::auth::SessionPatRequest request,
                     veltranquist_identifiers::SessionId session_id) {
  using gateway::GatewayError;
  namespace http = gateway::http;
  static constexpr std::string_view kEndpoint = "session-pat";
  gateway::CallSpan span("session_pat_exchange", {{"session_id", session_id.as_str()}, {"endpoint", "session-pat"}});

  http::Request post(http::Method::Post, client.url("/v1/auth/bridge/session-pat"));
  post.headers.append("content-type", "application/json");
  post.headers.append("x-session-id", session_id.as_str());
  post.body = veltranquist_json::to_string(request);

  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await client.http().send(std::move(post));
  if (!sent) co_return std::unexpected(GatewayError::client(GatewayError::Kind::PostRequest, sent.error()));
  gateway::record_span(span, *sent, start);
  auto ok = co_await gateway::ensure_success(std::move(*sent), kEndpoint);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto body = co_await ok->body.read_all();
  if (!body) co_return std::unexpected(GatewayError::client(GatewayError::Kind::AuthDecode, body.error()));
  auto answer = veltranquist_json::from_str<veltranquist_models::bridge::gateway::DevicePatResponse>(*body);
  if (!answer) {
    co_return std::unexpected(
        GatewayError::client(GatewayError::Kind::AuthDecode, http::HttpError::decode(answer.error().message())));
  }
  co_return std::move(*answer);
}

}  // namespace veltranquist_bridge::auth::providers::session
