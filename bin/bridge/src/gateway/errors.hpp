#pragma once
// What the gateway client reports: `GatewayError`, one variant per way a call
// can fail, and `GatewayRejection`, the few facts kept from a refusal body.
// Free of Asio so that every caller that maps or classifies errors can include it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <veltranquist_bridge/gateway/http/error.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_json/error.hpp>

namespace veltranquist_bridge::gateway::errors {

// Facts read from the body of a non-2xx answer. Refusal bodies are never kept
// whole: a 240-character excerpt and three short fields.
struct GatewayRejection {
  std::optional<std::string> code;       // `code`, else `error`; numbers as decimal text
  std::optional<std::string> error_key;  // `error_key`
  std::optional<std::string> message;    // `message`, else `error_description`
  std::string excerpt;                   // first 240 characters of the trimmed body

  static constexpr std::size_t kExcerptChars = 240;

  // Reads the facts from a body text. A body that is not a JSON object of the
  // expected shape keeps only the excerpt.
  static GatewayRejection parse(std::string_view body);

  // The refusal of one answer: its status and the facts of the body the client
  // managed to read. An unreadable body is logged and treated as empty.
  static std::pair<unsigned, std::shared_ptr<const GatewayRejection>> read(
      unsigned status, const std::expected<std::string, http::HttpError>& body);

  // `message` when present (even empty), else the excerpt, else "no response body".
  std::string display() const;
  std::string debug() const;

  bool operator==(const GatewayRejection&) const = default;
};

// "401 Unauthorized"; "<unknown status code>" after the number when the code
// has no standard reason phrase.
std::string status_text(unsigned status);

class GatewayError {
 public:
  // Declaration order is part of the contract (callers and tests index it).
  enum class Kind {
    PubkeyFetch,
    PubkeyDecode,
    PubkeyMissing,
    ManifestFetch,
    ManifestDecode,
    ManifestEnvelopeShape,
    ManifestNotModifiedWithoutCache,
    UnsafePath,
    PluginFetch,
    PluginRead,
    WhoamiFetch,
    WhoamiDecode,
    HealthCheck,
    ProfileFetch,
    ProfileDecode,
    ProfileUsageFetch,
    ProfileUsageDecode,
    PatRequest,
    OAuthClientRequest,
    OAuthClientDecode,
    HookTokenRequest,
    HookTokenDecode,
    PostRequest,
    AuthDecode,
    Rejected,
    ReleaseFetch,
    ReleaseDecode,
    DeviceEnrollDecode,
    Serialize,
  };

  // Every variant that carries just the HTTP client's error.
  static GatewayError client(Kind kind, http::HttpError error);
  static GatewayError pubkey_missing();
  static GatewayError manifest_envelope_shape(std::string snippet, veltranquist_json::Error source);
  static GatewayError manifest_not_modified_without_cache();
  static GatewayError unsafe_path(std::string path);
  static GatewayError plugin_fetch(veltranquist_identifiers::PluginId plugin_id, std::string path,
                                   http::HttpError source);
  static GatewayError plugin_read(veltranquist_identifiers::PluginId plugin_id, std::string path,
                                  http::HttpError source);
  static GatewayError rejected(std::string_view endpoint, unsigned status,
                               std::shared_ptr<const GatewayRejection> rejection);
  static GatewayError serialize(veltranquist_json::Error source);

  // True for the variants that carry only a client error.
  static bool carries_client_error(Kind kind);

  Kind kind() const { return kind_; }
  // The HTTP client's error: the client-error variants, and `source` of
  // PluginFetch and PluginRead.
  const std::optional<http::HttpError>& client_error() const { return client_; }
  // ManifestEnvelopeShape: the start of the response; UnsafePath: the path.
  const std::string& snippet() const { return text_; }
  const std::string& unsafe_path_text() const { return text_; }
  // PluginFetch, PluginRead.
  const std::optional<veltranquist_identifiers::PluginId>& plugin_id() const { return plugin_id_; }
  const std::string& path() const { return path_; }
  // ManifestEnvelopeShape, Serialize.
  const std::optional<veltranquist_json::Error>& json_error() const { return json_; }
  // Rejected: the endpoint's static label, the status and the refusal facts.
  std::string_view endpoint() const { return endpoint_; }
  unsigned status() const { return status_; }
  const std::shared_ptr<const GatewayRejection>& rejection() const { return rejection_; }

  // The display text, with the carried value filled in.
  std::string message() const;
  // The wrapped error's text for the variants that name one as their source
  // (ManifestEnvelopeShape, PluginFetch, PluginRead, Serialize).
  std::optional<std::string> source_message() const;
  // Variant name, and the fields of the record-like variants in order.
  std::string debug() const;

  static std::string_view kind_name(Kind kind);

 private:
  explicit GatewayError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<http::HttpError> client_;
  std::string text_;
  std::optional<veltranquist_identifiers::PluginId> plugin_id_;
  std::string path_;
  std::optional<veltranquist_json::Error> json_;
  std::string_view endpoint_;
  unsigned status_ = 0;
  std::shared_ptr<const GatewayRejection> rejection_;
};

}  // namespace veltranquist_bridge::gateway::errors

namespace veltranquist_bridge::gateway {
using errors::GatewayError;
using errors::GatewayRejection;
}  // namespace veltranquist_bridge::gateway
