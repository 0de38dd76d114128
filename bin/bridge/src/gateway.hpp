#pragma once
// The typed client of the cloud gateway. It holds the base URL and a handle on
// the process's one HTTPS client, nothing else: callers pass the bearer to each
// call and decide what a failure means. Async code only: this header pulls in
// Asio through the HTTPS client.
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/gateway/auth.hpp>
#include <veltranquist_bridge/gateway/conditional.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/gateway/fetch.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/gateway/identity.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_bridge/gateway/types/auth.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_identifiers/session.hpp>
#include <veltranquist_models/bridge/ids.hpp>
#include <veltranquist_models/bridge/release.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
}

// The answers' records, named here and included by the code that reads them.
namespace veltranquist_models::bridge::gateway {
struct WhoamiResponse;
struct SelfEnrollRequest;
struct SelfEnrollResponse;
}  // namespace veltranquist_models::bridge::gateway
namespace veltranquist_models::api::cloud::usage {
struct BridgeProfileUsage;
}
namespace veltranquist_models::bridge::profile {
struct BridgeProfileResponse;
struct ProviderCredentialStatus;
struct SetProviderCredentialRequest;
}  // namespace veltranquist_models::bridge::profile

namespace veltranquist_bridge::gateway {

inline constexpr std::string_view kTarget = "veltranquist_bridge::gateway";

// The log span of one gateway call: fields are recorded while the call runs
// and written as one debug event (message = the span's name) when the call
// completes or its coroutine is dropped.
class CallSpan {
 public:
  explicit CallSpan(std::string name, std::initializer_list<obs::Field> fields = {});
  ~CallSpan();
  CallSpan(const CallSpan&) = delete;
  CallSpan& operator=(const CallSpan&) = delete;

  // Sets a field, replacing an earlier value of the same key.
  void record(obs::Field field);
  std::optional<std::string> field(std::string_view key) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<obs::Field> fields_;
};

// Records `status` and `latency_ms` (whole milliseconds since `start`,
// saturating) into the span once a response head has arrived.
void record_span(CallSpan& span, const http::Response& response, std::chrono::steady_clock::time_point start);

// Passes a 2xx response through; otherwise reads the refusal body, logs
// "gateway rejected the request" and returns `Rejected` with `endpoint`.
// `endpoint` must be a static label.
runtime::Task<std::expected<http::Response, GatewayError>> ensure_success(http::Response response,
                                                                          std::string_view endpoint);

// Reads a refusal: the whole body as lossy UTF-8 (an unreadable body counts as
// empty), parsed with GatewayRejection::parse.
runtime::Task<std::pair<unsigned, std::shared_ptr<const GatewayRejection>>> read_rejection(http::Response& response);

// The process's one HTTPS client with the gateway settings (see
// http::build_http_client).
http::Client build_http_client(http::Executor executor);

class GatewayClient {
 public:
  GatewayClient(std::string base, http::Client http) : base_(std::move(base)), http_(std::move(http)) {}

  const std::string& base() const { return base_; }
  const http::Client& http() const { return http_; }

  // The base with every trailing "/" removed, then `path` unchanged. Paths
  // begin with "/", so the join never doubles or drops the separator.
  std::string url(std::string_view path) const;

  // The client must outlive the returned task; arguments are copied into it.
  runtime::Task<std::expected<types::HelperOutput, GatewayError>> pat_exchange(
      std::string pat, veltranquist_identifiers::SessionId session_id) const;
  runtime::Task<std::expected<types::auth::BridgeOAuthClientResponse, GatewayError>> provision_oauth_client(
      std::string bearer) const;
  runtime::Task<std::expected<types::auth::HookTokenResponse, GatewayError>> mint_plugin_hook_token(
      std::string token_endpoint, std::string client_id, std::string client_secret,
      veltranquist_identifiers::PluginId plugin_id) const;

  // GET "/v1/bridge/pubkey" without a credential: the manifest-signing key as sent.
  runtime::Task<std::expected<std::string, GatewayError>> fetch_pubkey() const;
  // One archive per plugin version; 404 and 409 are answers, not errors.
  runtime::Task<std::expected<conditional::ArchiveResponse, GatewayError>> fetch_plugin_archive(
      veltranquist_identifiers::PluginId plugin_id, veltranquist_models::bridge::ids::Sha256Digest digest,
      std::string bearer) const;
  // One file below the plugin root; a path with ".." or a leading "/" is
  // refused before anything is sent. A request that got no response is sent
  // once more.
  runtime::Task<std::expected<std::string, GatewayError>> fetch_plugin_file(
      veltranquist_identifiers::PluginId plugin_id, std::string relative_path, std::string bearer) const;

  // Identity, device and profile (gateway/identity.cpp). Writes succeed on any
  // 2xx answer, whose body is not read.
  runtime::Task<std::expected<veltranquist_models::bridge::gateway::WhoamiResponse, GatewayError>> fetch_whoami(
      std::string bearer) const;
  runtime::Task<std::expected<veltranquist_models::bridge::gateway::SelfEnrollResponse, GatewayError>> enroll_device(
      std::string bearer, veltranquist_models::bridge::gateway::SelfEnrollRequest body) const;
  runtime::Task<std::expected<void, GatewayError>> set_host_enabled(identity::HostKind host, bool enabled,
                                                                    std::string bearer) const;
  runtime::Task<std::expected<void, GatewayError>> set_host_model_filter(
      identity::HostKind host, std::optional<std::vector<std::string>> protocols, std::string bearer) const;
  runtime::Task<std::expected<veltranquist_models::api::cloud::usage::BridgeProfileUsage, GatewayError>>
  fetch_profile_usage(std::string bearer) const;
  runtime::Task<std::expected<veltranquist_models::bridge::profile::BridgeProfileResponse, GatewayError>>
  fetch_bridge_profile(std::string bearer) const;

  // Personal provider keys (gateway/personal_keys.cpp).
  runtime::Task<
      std::expected<std::vector<veltranquist_models::bridge::profile::ProviderCredentialStatus>, GatewayError>>
  list_personal_keys(std::string bearer) const;
  runtime::Task<std::expected<veltranquist_models::bridge::profile::ProviderCredentialStatus, GatewayError>>
  set_personal_key(std::string credential, veltranquist_models::bridge::profile::SetProviderCredentialRequest body,
                   std::string bearer) const;
  runtime::Task<std::expected<void, GatewayError>> delete_personal_key(std::string credential,
                                                                       std::string bearer) const;

  // GET "/health" without a credential; any 2xx answer is success.
  runtime::Task<std::expected<void, GatewayError>> health() const;
  // The newest release for a platform, asked with "cache-control: no-cache".
  runtime::Task<std::expected<veltranquist_models::bridge::gateway::ReleaseManifest, GatewayError>>
  fetch_latest_release(std::string platform, bool refresh, std::string bearer) const;

  // One token-endpoint POST as `auth::TokenTransport` describes it: default
  // time limit, span fields, success check, then the 2xx body.
  runtime::Task<std::expected<std::string, auth::TransportFailure>> post_token(auth::TokenRequest request,
                                                                               CallSpan& span) const;

 private:
  std::string base_;
  http::Client http_;
};

// `auth::TokenTransport` over a gateway client, for synchronous callers: each
// post runs on `runtime` and blocks the calling thread, which therefore must
// not be one of the runtime's workers.
class GatewayTokenTransport : public auth::TokenTransport {
 public:
  GatewayTokenTransport(GatewayClient client, runtime::Runtime& runtime)
      : client_(std::move(client)), runtime_(&runtime) {}

  [[nodiscard]] std::expected<std::string, auth::TransportFailure> post(const auth::TokenRequest& request) override;

  const GatewayClient& client() const { return client_; }

 private:
  GatewayClient client_;
  runtime::Runtime* runtime_;
};

}  // namespace veltranquist_bridge::gateway
