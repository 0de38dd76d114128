// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gateway/fetch.hpp>

#include <chrono>

#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/gateway/call.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::gateway {

namespace fetch {

std::string_view as_str(Freshness f) { return f == Freshness::Fresh ? "Fresh" : "Memo"; }

}  // namespace fetch

namespace {

// Takes the place of the client's total time-out for one attempt at a plugin file, and covers
// reading the body as well as waiting for the head.
constexpr std::chrono::seconds kDownloadTimeout{120};

// The public key answer; other members are ignored.
struct PubkeyResponse {
  // Optional so that a well-formed answer without the member is reported as PubkeyMissing rather
  // than as a decode failure.
  std::optional<std::string> pubkey;
};
VQ_JSON_RECORD(PubkeyResponse, opt("pubkey", &PubkeyResponse::pubkey))

}  // namespace

runtime::Task<std::expected<std::string, GatewayError>> GatewayClient::fetch_pubkey() const {
  CallSpan span("fetch_pubkey", {{"endpoint", "pubkey"}});
  auto ok = co_await call::send(*this, call::request(*this, http::Method::Get, "/v1/bridge/pubkey", ""), span,
                                GatewayError::Kind::PubkeyFetch, "pubkey");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  auto parsed = co_await call::read_json<PubkeyResponse>(std::move(*ok), GatewayError::Kind::PubkeyDecode);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // Only absence is an error: the key text is returned as received, and its format is not checked
  // here.
  if (!parsed->pubkey) co_return std::unexpected(GatewayError::pubkey_missing());
  co_return std::move(*parsed->pubkey);
}

// A successful send is the whole result; the body is not read.
runtime::Task<std::expected<void, GatewayError>> GatewayClient::health() const {
  CallSpan span("health", {{"endpoint", "health"}});
  auto ok = co_await call::send(*this, call::request(*this, http::Method::Get, "/health", ""), span,
                                GatewayError::Kind::HealthCheck, "health");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::expected<void, GatewayError>{};
}

// For "linux-x64" with refresh this gives "/v1/bridge/latest?platform=linux-x64&refresh=true". The
// platform must already be fit for a query string.
std::string fetch::latest_release_path(std::string_view platform, bool refresh) {
  return "/v1/bridge/latest?platform=" + std::string(platform) + (refresh ? "&refresh=true" : "");
}

runtime::Task<std::expected<veltranquist_models::bridge::gateway::ReleaseManifest, GatewayError>>
GatewayClient::fetch_latest_release(std::string platform, bool refresh, std::string bearer) const {
  CallSpan span("fetch_latest_release", {{"endpoint", "bridge-latest"}, {"platform", platform}});
  auto request = call::request(*this, http::Method::Get, fetch::latest_release_path(platform, refresh), bearer);
  // Sent whether or not `refresh` is set: the header addresses caches on the way, the query
  // parameter the gateway itself.
  request.headers.append("cache-control", "no-cache");
  auto ok = co_await call::send(*this, std::move(request), span, GatewayError::Kind::ReleaseFetch, "bridge-latest");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return co_await call::read_json<veltranquist_models::bridge::gateway::ReleaseManifest>(
      std::move(*ok), GatewayError::Kind::ReleaseDecode);
}

// Sends through `http_` directly instead of `call::send`, because it needs its own time-out, a
// retry, and errors that name the plugin and the path.
runtime::Task<std::expected<std::string, GatewayError>> GatewayClient::fetch_plugin_file(
    veltranquist_identifiers::PluginId plugin_id, std::string relative_path, std::string bearer) const {
  CallSpan span("fetch_plugin_file", {{"relative_path", relative_path}});
  // Refused before anything leaves the machine: the path must stay below the plugin root.
  if (relative_path.find("..") != std::string::npos || relative_path.starts_with("/")) {
    // The search matches two dots anywhere, not just as a path segment, so a name such as
    // "a..b.txt" is refused too.
    co_return std::unexpected(GatewayError::unsafe_path(relative_path));
  }
  const std::string target = url(veltranquist_models::ApiPaths::bridge_plugin_file(plugin_id, relative_path));
  // `send` consumes its request, so each attempt needs a new one; the URL is worked out once and
  // shared.
  auto make = [&] {
    http::Request request(http::Method::Get, target);
    request.timeout = kDownloadTimeout;
    request.headers.append("authorization", "Bearer " + bearer);
    return request;
  };
  // Taken before the first attempt, so the time measured from it includes a failed attempt and its
  // retry.
  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await http_.send(make());
  if (!sent) {
    obs::debug(kTarget, "plugin file fetch failed; retrying once", {{"error", sent.error().message()}});
    // Only a failed send is repeated; an answer with an error status is not. The second attempt
    // starts with a full time limit, so two attempts can take up to 240 seconds.
    sent = co_await http_.send(make());
    if (!sent) co_return std::unexpected(GatewayError::plugin_fetch(plugin_id, relative_path, sent.error()));
  }
  record_span(span, *sent, start);
  auto ok = co_await ensure_success(std::move(*sent), "plugin");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  // A failure here is not retried, and whatever part of the file had arrived is dropped.
  auto body = co_await ok->body.read_all();
  if (!body) co_return std::unexpected(GatewayError::plugin_read(plugin_id, relative_path, body.error()));
  co_return std::move(*body);
}

}  // namespace veltranquist_bridge::gateway
