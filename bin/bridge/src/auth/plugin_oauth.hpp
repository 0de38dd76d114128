#pragma once
// The OAuth client the bridge provisions for itself at the gateway, from which
// plugins' hook tokens are minted: its public part in "oauth_client.json" in
// the cache folder, its secret in the secret store, and the in-memory cache of
// minted hook tokens per gateway and plugin.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/auth/plugin_oauth/secret_store.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/gateway/types/auth.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::gateway {
class GatewayClient;
}

namespace veltranquist_bridge::auth::plugin_oauth {

using secret_store::SecretStore;

inline constexpr std::string_view kLogTarget = "bridge::auth::plugin-oauth";

struct OAuthClientCreds {
  std::string client_id;
  std::string client_secret;  // never written to a file
  std::string token_endpoint;
  std::vector<std::string> scopes;
  std::optional<std::string> gateway;
};

struct StoredCreds {
  std::string client_id;
  std::string token_endpoint;
  std::vector<std::string> scopes;
  std::optional<std::string> gateway;
};
VQ_JSON_RECORD(StoredCreds, req("client_id", &StoredCreds::client_id),
               req("token_endpoint", &StoredCreds::token_endpoint), def("scopes", &StoredCreds::scopes),
               opt("gateway", &StoredCreds::gateway))

class PluginOAuthError {
 public:
  enum class Kind {
    Trust,
    CredsPathUnresolvable,
    CredsRead,
    CredsWrite,
    CredsDecode,
    Keyring,
    CredsRemove,
    Gateway,
    ForeignTokenEndpoint
  };

  PluginOAuthError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  explicit PluginOAuthError(gateway::GatewayError e)
      : kind_(Kind::Gateway), detail_(e.message()), gateway_(std::move(e)) {}

  Kind kind() const { return kind_; }
  const std::optional<gateway::GatewayError>& gateway_error() const { return gateway_; }
  // The gateway refused with this status (0 for any other failure).
  unsigned gateway_status() const;
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  std::optional<gateway::GatewayError> gateway_;
};

template <class T>
using Result = std::expected<T, PluginOAuthError>;

// "{cache dir}/{brand per-user folder}/oauth_client.json"; none without a cache folder.
std::optional<std::filesystem::path> creds_path();
// The brand's service name of the secret ("{per-user folder}.oauth-client").
std::string secret_service();

Result<std::optional<OAuthClientCreds>> load_creds(SecretStore& store);
// Only a client recorded as provisioned at this gateway counts.
Result<std::optional<OAuthClientCreds>> load_creds_for(SecretStore& store, std::string_view gateway_url);
// The secret first, so the file never names a client whose secret is missing.
Result<void> store_creds(SecretStore& store, const OAuthClientCreds& creds);
Result<void> delete_creds(SecretStore& store);

// The same operations on an explicit file (the cache-folder forms call these).
Result<std::optional<OAuthClientCreds>> load_creds_at(SecretStore& store, const std::filesystem::path& path);
Result<void> store_creds_at(SecretStore& store, const std::filesystem::path& path, const OAuthClientCreds& creds);

struct CachedHookToken {
  std::string access_token;
  std::uint64_t expires_at = 0;

  static CachedHookToken from_response(const gateway::types::auth::HookTokenResponse& r);
  static CachedHookToken from_response_at(const gateway::types::auth::HookTokenResponse& r, std::int64_t now_unix);
};

class PluginTokenCache {
 public:
  explicit PluginTokenCache(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

  SecretStore& store() { return *store_; }
  std::optional<CachedHookToken> get(std::string_view gateway, std::string_view plugin_id,
                                     std::uint64_t margin_secs) const;
  void put(std::string_view gateway, std::string_view plugin_id, CachedHookToken token);
  void invalidate(std::string_view gateway, std::string_view plugin_id);
  void invalidate_plugin(std::string_view plugin_id);

 private:
  static std::string key(std::string_view gateway, std::string_view plugin_id);
  std::shared_ptr<SecretStore> store_;
  mutable std::mutex mu_;
  std::map<std::string, CachedHookToken> tokens_;
};

}  // namespace veltranquist_bridge::auth::plugin_oauth
