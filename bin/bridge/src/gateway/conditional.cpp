// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gateway/conditional.hpp>
#include <veltranquist_bridge/gateway/manifest_answer.hpp>

#include <chrono>

#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/obs/format.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::gateway {

namespace conditional {

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(veltranquist_identifiers::unicode::first_scalars(text, n));
}

}  // namespace conditional

namespace {
// Downloads may be large and the gateway may assemble them on demand.
constexpr std::chrono::seconds kDownloadTimeout{120};
}  // namespace

// `client` is held by reference and must outlive the task; the other arguments are copied into the
// coroutine. The result is NotModified, Fetched or an error.
runtime::Task<std::expected<conditional::ManifestResponse, GatewayError>> fetch_manifest_conditional(
    const GatewayClient& client, std::string bearer, std::optional<std::string> etag, fetch::Freshness freshness) {
  using veltranquist_models::bridge::manifest::SignedManifestEnvelope;
  CallSpan span("fetch_manifest_conditional",
                {{"freshness", std::string(fetch::as_str(freshness))}, {"endpoint", "manifest"}});

  http::Request request(http::Method::Get, client.url("/v1/bridge/manifest"));
  request.timeout = kDownloadTimeout;
  request.headers.append("authorization", "Bearer " + bearer);
  request.headers.append("x-bridge-manifest-schema", std::string(conditional::kManifestSchemaVersion));
  // Independent of the etag below: a Fresh request with an etag sends both headers, so it can
  // still be answered with 304.
  if (freshness == fetch::Freshness::Fresh) request.headers.append("cache-control", "no-cache");
  if (etag) request.headers.append("if-none-match", *etag);

  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await client.http().send(std::move(request));
  if (!sent) co_return std::unexpected(GatewayError::client(GatewayError::Kind::ManifestFetch, sent.error()));
  // Recorded before the status is examined, so a 304 or a refusal also leaves its status and
  // latency in the span.
  record_span(span, *sent, start);

  // Must precede ensure_success, which passes only 2xx. A 304 to a request without an etag has no
  // held manifest to refer to, so it goes on to be rejected.
  if (sent->status == 304 && etag) co_return conditional::NotModified{};
  auto ok = co_await ensure_success(std::move(*sent), "manifest");
  if (!ok) co_return std::unexpected(std::move(ok.error()));

  std::optional<std::string> answer_etag;
  // An etag with other characters is dropped while the manifest is still accepted; the caller then
  // has no etag to send next time.
  if (auto value = ok->headers.get("etag"); value && types::visible_ascii_header_value(*value)) {
    answer_etag = std::string(*value);
  }

  auto body = co_await ok->body.read_all();
  if (!body) co_return std::unexpected(GatewayError::client(GatewayError::Kind::ManifestDecode, body.error()));
  // Invalid UTF-8 is replaced before parsing, so both the parser and the error snippet see this
  // text and not the raw bytes.
  const std::string text = obs::format::utf8_lossy(*body);

  auto envelope = veltranquist_json::from_str<SignedManifestEnvelope>(text);
  // A body that arrived but does not parse gets its own error with the start of the text, apart
  // from ManifestDecode, which means the read failed.
  if (!envelope) {
    co_return std::unexpected(GatewayError::manifest_envelope_shape(
        conditional::first_chars(text, conditional::kEnvelopeSnippetChars), std::move(envelope.error())));
  }
  co_return conditional::Fetched{std::move(*envelope), std::move(answer_etag)};
}

}  // namespace veltranquist_bridge::gateway

namespace veltranquist_bridge::gateway {

// The digest is part of the URL, so each plugin version has its own address. Transport and read
// failures name the plugin and "archive".
runtime::Task<std::expected<conditional::ArchiveResponse, GatewayError>> GatewayClient::fetch_plugin_archive(
    veltranquist_identifiers::PluginId plugin_id, veltranquist_models::bridge::ids::Sha256Digest digest,
    std::string bearer) const {
  CallSpan span("fetch_plugin_archive",
                {{"plugin_id", plugin_id.as_str()}, {"sha256", digest.as_str()}, {"endpoint", "plugin-archive"}});
  http::Request request(http::Method::Get,
                        url(veltranquist_models::ApiPaths::bridge_plugin_archive(plugin_id, digest.as_str())));
  request.timeout = kDownloadTimeout;
  request.headers.append("authorization", "Bearer " + bearer);

  const auto start = std::chrono::steady_clock::now();
  auto sent = co_await http_.send(std::move(request));
  if (!sent) co_return std::unexpected(GatewayError::plugin_fetch(plugin_id, "archive", sent.error()));
  record_span(span, *sent, start);
  // Both statuses are checked before ensure_success, which would otherwise log them as refusals
  // and turn them into errors.
  if (sent->status == 404) co_return conditional::NotServed{};
  if (sent->status == 409) co_return conditional::Conflict{};
  auto ok = co_await ensure_success(std::move(*sent), "plugin-archive");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  // The whole archive is held in memory, then moved into the result without a copy.
  auto body = co_await ok->body.read_all();
  if (!body) co_return std::unexpected(GatewayError::plugin_read(plugin_id, "archive", body.error()));
  co_return conditional::Archive{std::move(*body)};
}

}  // namespace veltranquist_bridge::gateway
