// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/feedback/transport.hpp>

#include <charconv>
#include <chrono>

#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::feedback::transport {

namespace http = gateway::http;

// The client is made per call and lives only as long as the request that uses it.
FeedbackResult<http::Client> client(http::Executor executor) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  // Covers the whole exchange, connecting included, so it also bounds a slow answer body.
  options.total_timeout = std::chrono::seconds(20);
  // Built for one request: nothing worth pooling.
  options.max_idle_per_host = 0;
  auto built = http::Client::build(std::move(executor), std::move(options));
  // The URL is taken out before the message is kept, because these errors end up in logs and
  // callers' messages.
  if (!built) return std::unexpected(FeedbackError::Transport{built.error().without_url().message()});
  return std::move(*built);
}

// The parameters are taken by value because the coroutine suspends while sending and reading, when
// a caller's temporaries may be gone.
runtime::Task<FeedbackResult<std::string>> exchange(http::Executor executor, GatewayOrigin origin,
                                                    std::string credential, http::Method method,
                                                    std::string path_and_query, std::optional<std::string> json_body,
                                                    std::size_t limit) {
  auto c = client(std::move(executor));
  if (!c) co_return std::unexpected(c.error());
  http::Request request(method, origin.as_str() + path_and_query);
  request.headers.set("authorization", "Bearer " + credential);
  request.headers.set("accept", "application/json");
  if (json_body) {
    request.headers.set("content-type", "application/json");
    request.body = std::move(*json_body);
  }
  auto sent = co_await c->send(std::move(request));
  if (!sent) co_return std::unexpected(FeedbackError::Transport{sent.error().without_url().message()});
  http::Response response = std::move(*sent);
  // Anything outside 200 to 299 becomes Rejected, including a redirect, since the client does not
  // follow them. The refusal's body is read only up to its own cap, not `limit`.
  if (response.status < 200 || response.status > 299) {
    auto body = co_await response.body.read_up_to(gateway::http::BodyReader::kRefusalCap);
    auto [status, rejection] = gateway::errors::GatewayRejection::read(response.status, body);
    co_return std::unexpected(FeedbackError::Rejected{static_cast<std::uint16_t>(status), std::move(rejection)});
  }
  // An early way out: with a limit of 4,096, a declared length of 5,000 is refused before any of
  // the body is read. A missing or unparsable header is passed over, since the loop below counts
  // the bytes that really arrive.
  if (auto declared = response.headers.get("content-length")) {
    std::uint64_t length = 0;
    auto [ptr, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    if (ec == std::errc{} && length > limit) co_return std::unexpected(FeedbackError::TransportUnavailable{});
  }
  std::string body;
  for (;;) {
    auto piece = co_await response.body.next();
    if (!piece) co_return std::unexpected(FeedbackError::Transport{piece.error().without_url().message()});
    // An empty piece marks the end of the body, as opposed to an error.
    if (!*piece) break;
    body += **piece;
    // Checked after appending, so the buffer can exceed the limit by at most one piece. A body of
    // exactly `limit` bytes is accepted.
    if (body.size() > limit) co_return std::unexpected(FeedbackError::TransportUnavailable{});
  }
  co_return body;
}

runtime::Task<FeedbackResult<EnrollmentResponse>> enroll(http::Executor executor, std::string gateway_url,
                                                         std::string credential) {
  // A malformed credential is turned away before the origin is parsed or any request is made.
  if (!credentials::credential_well_formed(credential)) co_return std::unexpected(FeedbackError::EnrollmentRequired{});
  auto origin = GatewayOrigin::parse(gateway_url);
  if (!origin) co_return std::unexpected(origin.error());
  auto body = co_await exchange(std::move(executor), std::move(*origin), std::move(credential), http::Method::Post,
                                std::string(kEnrollmentPath), std::nullopt, kEnrollmentAnswerLimit);
  if (!body) co_return std::unexpected(body.error());
  auto parsed = veltranquist_json::from_str<EnrollmentResponse>(*body);
  if (!parsed) co_return std::unexpected(FeedbackError::Data{parsed.error().message()});
  co_return std::move(*parsed);
}

}  // namespace veltranquist_bridge::feedback::transport
