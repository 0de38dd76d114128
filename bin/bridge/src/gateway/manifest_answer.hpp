#pragma once
// The answer of the conditional manifest request. Free of Asio so that the
// sync run's manifest cache can take it.
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <veltranquist_bridge/gateway/conditional.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/gateway/fetch.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::gateway {

class GatewayClient;

namespace conditional {

struct NotModified {
  bool operator==(const NotModified&) const = default;
};

struct Fetched {
  veltranquist_models::bridge::manifest::SignedManifestEnvelope envelope;
  std::optional<std::string> etag;  // the answer's `etag`, whole, when visible ASCII
  bool operator==(const Fetched&) const = default;
};

using ManifestResponse = std::variant<NotModified, Fetched>;

}  // namespace conditional

// GET "/v1/bridge/manifest", conditional on the stored envelope's ETag
// (sent exactly as stored). A 304 counts only when an ETag was sent. The
// client must outlive the returned task; arguments are copied into it.
runtime::Task<std::expected<conditional::ManifestResponse, GatewayError>> fetch_manifest_conditional(
    const GatewayClient& client, std::string bearer, std::optional<std::string> etag, fetch::Freshness freshness);

}  // namespace veltranquist_bridge::gateway
