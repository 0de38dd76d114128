// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gateway.hpp>

#include <limits>

#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::gateway {

namespace {

using errors::GatewayError;

// Leaves the request intact, because `post_token` still needs its endpoint after the send.
http::Request to_http(const auth::TokenRequest& request) {
  http::Request out(http::Method::Post, request.url);
  for (const auto& [name, value] : request.headers) out.headers.emplace(name, value);
  out.body = request.body;
  return out;
}

}  // namespace

CallSpan::CallSpan(std::string name, std::initializer_list<obs::Field> fields)
    : name_(std::move(name)), fields_(fields) {}

// The span is written once, on destruction, so an early co_return still logs it with whatever
// fields were recorded by then.
CallSpan::~CallSpan() { obs::emit(obs::Level::Debug, kTarget, name_, std::span<const obs::Field>(fields_)); }

// Replaces the first field with the same key and otherwise appends, so recording "status" twice
// keeps the later value.
void CallSpan::record(obs::Field field) {
  for (auto& f : fields_) {
    if (f.key == field.key) {
      f = std::move(field);
      return;
    }
  }
  fields_.push_back(std::move(field));
}

std::optional<std::string> CallSpan::field(std::string_view key) const {
  for (const auto& f : fields_) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

// Called once a response has arrived; a request that got none leaves its span without status and
// latency.
void record_span(CallSpan& span, const http::Response& response, std::chrono::steady_clock::time_point start) {
  span.record(obs::Field::number("status", response.status));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  using Ms = std::chrono::duration<long double, std::milli>;
  const long double ms = std::chrono::duration_cast<Ms>(elapsed).count();
  std::uint64_t whole = 0;
  // Converting a floating value that doesn't fit the integer type is undefined, hence the clamp.
  // Fractions are cut, so 12.9 ms is recorded as 12, and zero or less stays 0.
  if (ms >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    whole = std::numeric_limits<std::uint64_t>::max();
  } else if (ms > 0) {
    whole = static_cast<std::uint64_t>(ms);
  }
  span.record(obs::Field::number("latency_ms", whole));
}

// Reads no more than `kRefusalCap` of the refusal's body. The response is held by reference and
// must outlive the task, which it does in `ensure_success` because that coroutine owns it.
runtime::Task<std::pair<unsigned, std::shared_ptr<const GatewayRejection>>> read_rejection(http::Response& response) {
  auto body = co_await response.body.read_up_to(http::BodyReader::kRefusalCap);
  co_return GatewayRejection::read(response.status, body);
}

// Hands a 2xx response back with its body unread, for the caller to consume. Any other status
// becomes an error: 204 passes, while 302 and 404 are rejected. `endpoint` is only a view, so its
// text must stay alive until the task finishes.
runtime::Task<std::expected<http::Response, GatewayError>> ensure_success(http::Response response,
                                                                          std::string_view endpoint) {
  if (response.status >= 200 && response.status <= 299) co_return std::move(response);
  auto [status, rejection] = co_await read_rejection(response);
  // Logged before the return below, which moves `rejection` away.
  obs::warn(kTarget, "gateway rejected the request",
            {{"endpoint", std::string(endpoint)},
             obs::Field::number("status", status),
             {"code", rejection->code.value_or("")},
             {"error_key", rejection->error_key.value_or("")}});
  co_return std::unexpected(GatewayError::rejected(endpoint, status, std::move(rejection)));
}

http::Client build_http_client(http::Executor executor) { return http::build_http_client(std::move(executor)); }

std::string GatewayClient::url(std::string_view path) const { return auth::join_url(base_, path); }

// The path shared by all token calls: send, record the span, check the status, read the body. Each
// failing stage maps to its own `TransportFailure` (no response, rejected, body unreadable), which
// callers translate into their endpoint's error kinds. The span belongs to the caller and must
// outlive the task.
runtime::Task<std::expected<std::string, auth::TransportFailure>> GatewayClient::post_token(auth::TokenRequest request,
                                                                                            CallSpan& span) const {
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await http_.send(to_http(request));
  if (!sent) co_return std::unexpected(auth::TransportFailure::no_response(sent.error()));
  // Recorded before the status check so that rejected requests carry status and latency as well.
  // The latency ends when send returns and leaves out reading the body.
  record_span(span, *sent, start);
  auto ok = co_await ensure_success(std::move(*sent), request.endpoint);
  if (!ok) co_return std::unexpected(auth::TransportFailure::rejected(ok.error().status(), ok.error().rejection()));
  auto body = co_await ok->body.read_all();
  if (!body) co_return std::unexpected(auth::TransportFailure::body_read(body.error()));
  co_return std::move(*body);
}

// Takes its arguments by value so that the coroutine frame owns them across suspensions; the
// client itself must outlive the task. The span closes after the reply has been decoded.
runtime::Task<std::expected<types::HelperOutput, GatewayError>> GatewayClient::pat_exchange(
    std::string pat, veltranquist_identifiers::SessionId session_id) const {
  CallSpan span("pat_exchange", {{"session_id", session_id.as_str()}, {"endpoint", "pat"}});
  auto request = auth::pat_exchange_request(base_, pat, session_id);
  auto body = co_await post_token(std::move(request), span);
  if (!body) {
    // Both the request kind and the decode kind are passed, since a `TransportFailure` may come
    // from either side of the response.
    co_return std::unexpected(
        auth::transport_error(body.error(), "pat", GatewayError::Kind::PatRequest, GatewayError::Kind::AuthDecode));
  }
  co_return auth::read_pat_exchange(*body);
}

runtime::Task<std::expected<types::auth::BridgeOAuthClientResponse, GatewayError>>
GatewayClient::provision_oauth_client(std::string bearer) const {
  // Declared before the request is sent, so it outlives `post_token`, which fills it in by
  // reference.
  CallSpan span("provision_oauth_client", {{"endpoint", "oauth-client"}});
  auto request = auth::provision_oauth_client_request(base_, bearer);
  auto body = co_await post_token(std::move(request), span);
  if (!body) {
    co_return std::unexpected(auth::transport_error(
        body.error(), "oauth-client", GatewayError::Kind::OAuthClientRequest, GatewayError::Kind::OAuthClientDecode));
  }
  co_return auth::read_oauth_client(*body);
}

runtime::Task<std::expected<types::auth::HookTokenResponse, GatewayError>> GatewayClient::mint_plugin_hook_token(
    std::string token_endpoint, std::string client_id, std::string client_secret,
    veltranquist_identifiers::PluginId plugin_id) const {
  // Only the token endpoint and the plugin id become span fields; the client id and secret go into
  // the request alone.
  CallSpan span("mint_plugin_hook_token", {{"token_endpoint", token_endpoint}, {"plugin_id", plugin_id.as_str()}});
  auto request = auth::mint_plugin_hook_token_request(token_endpoint, client_id, client_secret, plugin_id.as_str());
  auto body = co_await post_token(std::move(request), span);
  if (!body) {
    co_return std::unexpected(auth::transport_error(body.error(), "hook-token", GatewayError::Kind::HookTokenRequest,
                                                    GatewayError::Kind::HookTokenDecode));
  }
  co_return auth::read_hook_token(*body);
}

namespace {

// The span a token request gets when it comes through the transport seam:
// named after the endpoint's client method, with that method's fields.
runtime::Task<std::expected<std::string, auth::TransportFailure>> post_in_span(GatewayClient client,
                                                                               auth::TokenRequest request) {
  // Kept for an endpoint that matches none of the cases below, which is then logged under its own
  // endpoint name.
  std::string name = "token_request";
  std::vector<obs::Field> fields;
  if (request.endpoint == "pat") {
    name = "pat_exchange";
    // At this level the session id is available only as a request header, so it is taken from
    // there. The comparison is exact, in lower case.
    for (const auto& [key, value] : request.headers) {
      if (key == "x-session-id") fields.push_back(obs::Field{"session_id", value});
    }
    fields.push_back(obs::Field{"endpoint", "pat"});
  } else if (request.endpoint == "oauth-client") {
    name = "provision_oauth_client";
    fields.push_back(obs::Field{"endpoint", "oauth-client"});
  } else if (request.endpoint == "hook-token") {
    name = "mint_plugin_hook_token";
    fields.push_back(obs::Field{"token_endpoint", request.url});
  } else {
    fields.push_back(obs::Field{"endpoint", std::string(request.endpoint)});
  }
  // The fields are chosen at run time and can't form an initializer list, so they are recorded one
  // by one.
  CallSpan span(std::move(name));
  for (auto& f : fields) span.record(std::move(f));
  // Awaited here and not returned as a task, because `client` and `span` live in this frame and
  // `post_token` uses both.
  co_return co_await client.post_token(std::move(request), span);
}

}  // namespace

// Bridges the synchronous interface to the coroutine client: the calling thread waits until the
// whole exchange is over. Client and request are passed by value, so the task works on its own
// copies.
std::expected<std::string, auth::TransportFailure> GatewayTokenTransport::post(const auth::TokenRequest& request) {
  return runtime::block_on(*runtime_, post_in_span(client_, request));
}

}  // namespace veltranquist_bridge::gateway
