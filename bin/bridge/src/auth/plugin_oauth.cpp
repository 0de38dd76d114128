/*
 * Persists the bridge's OAuth client and caches hook tokens in memory. A stored client is split in
 * two: the JSON file holds the public fields, and its client_id is the account under which the
 * secret store keeps the secret, so loading and deleting must read the file before touching the
 * secret. Failures come back as PluginOAuthError values, while an empty optional means there is no
 * usable client. The token cache is independent of that storage and guards its map with its own
 * mutex.
 */
#include <veltranquist_bridge/auth/plugin_oauth.hpp>

#include <chrono>
#include <limits>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/trust/record.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::auth::plugin_oauth {

namespace {

// Separates the two parts of a cache key, so that "a" with "bc" and "ab" with "c" give different
// keys.
constexpr char kUnitSeparator = '\x1f';

// A clock set before 1970 gives a negative count, which as an unsigned number would be huge and
// make every token look expired; it is clamped to 0 instead.
std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
}

// Keeps three outcomes apart: no file gives an empty optional, an unreadable file CredsRead, and
// text that does not parse CredsDecode. An empty file counts as text and goes to the decoder.
Result<std::optional<StoredCreds>> read_stored(const std::filesystem::path& path) {
  auto text = fsutil::read_optional(path);
  // The file's path with the cause: the read helpers name none.
  if (!text)
    return std::unexpected(
        PluginOAuthError(PluginOAuthError::Kind::CredsRead, fsutil::io_context(path.string(), text.error()).message()));
  if (!*text) return std::optional<StoredCreds>();
  auto stored = veltranquist_json::from_str<StoredCreds>(**text);
  if (!stored) return std::unexpected(PluginOAuthError(PluginOAuthError::Kind::CredsDecode, stored.error().message()));
  return std::optional<StoredCreds>(std::move(*stored));
}

// Keeps only the message, so callers that treat a missing entry differently must test not_found()
// before converting.
PluginOAuthError keyring(const secret_store::StoreError& e) {
  return PluginOAuthError(PluginOAuthError::Kind::Keyring, e.message());
}

// An absent URL passes through as an empty optional; only a URL that is present but does not parse
// is a Trust error.
Result<std::optional<config::trust::GatewayIdentity>> identity_of(const std::optional<std::string>& url) {
  if (!url) return std::optional<config::trust::GatewayIdentity>();
  auto id = config::trust::GatewayIdentity::parse(*url);
  if (!id) return std::unexpected(PluginOAuthError(PluginOAuthError::Kind::Trust, id.error().message()));
  return std::optional(std::move(*id));
}

}  // namespace

// Only the GatewayError constructor fills gateway_, so errors built from a kind and a detail give
// 0 here even when their kind is Gateway.
unsigned PluginOAuthError::gateway_status() const {
  if (!gateway_ || gateway_->kind() != gateway::GatewayError::Kind::Rejected) return 0;
  return gateway_->status();
}

std::string PluginOAuthError::message() const {
  switch (kind_) {
    case Kind::Trust: return detail_;
    case Kind::CredsPathUnresolvable: return "OAuth client credentials path is unresolvable";
    case Kind::CredsRead: return "read OAuth client credentials: " + detail_;
    case Kind::CredsWrite: return "write OAuth client credentials: " + detail_;
    case Kind::CredsDecode: return "decode OAuth client credentials: " + detail_;
    case Kind::Keyring: return "keyring: " + detail_;
    case Kind::CredsRemove: return "remove OAuth client credentials: " + detail_;
    case Kind::Gateway: return "gateway: " + detail_;
    case Kind::ForeignTokenEndpoint: return detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators; the switch has no default.
  return detail_;
}

std::optional<std::filesystem::path> creds_path() {
  auto dir = basedirs::cache_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(brand::get().data_dir_name) / "oauth_client.json";
}

// Shared by store, load and delete: a changed name would leave secrets already stored under the
// old one out of reach.
std::string secret_service() { return std::string(brand::get().data_dir_name) + ".oauth-client"; }

Result<std::optional<OAuthClientCreds>> load_creds_at(SecretStore& store, const std::filesystem::path& path) {
  auto stored = read_stored(path);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<OAuthClientCreds>();
  auto& s = **stored;
  // The file supplies the account name, so without it the secret cannot be looked up.
  auto secret = store.get(secret_service(), s.client_id);
  if (!secret) {
    // Only a missing entry counts as unprovisioned. Any other store failure is returned, so a
    // store that is briefly unreachable does not pass for a missing client.
    if (!secret.error().not_found()) return std::unexpected(keyring(secret.error()));
    obs::warn(kLogTarget, "OAuth metadata on disk but no keyring entry; treating as unprovisioned",
              {{"client_id", s.client_id}});
    return std::optional<OAuthClientCreds>();
  }
  return std::optional<OAuthClientCreds>(OAuthClientCreds{std::move(s.client_id), std::move(*secret),
                                                          std::move(s.token_endpoint), std::move(s.scopes),
                                                          std::move(s.gateway)});
}

Result<std::optional<OAuthClientCreds>> load_creds(SecretStore& store) {
  auto path = creds_path();
  if (!path) return std::unexpected(PluginOAuthError(PluginOAuthError::Kind::CredsPathUnresolvable, {}));
  return load_creds_at(store, *path);
}

Result<std::optional<OAuthClientCreds>> load_creds_for(SecretStore& store, std::string_view gateway_url) {
  auto creds = load_creds(store);
  // Hands on both a failure and an empty result before the gateway URL is parsed, so a malformed
  // URL goes unreported when no client is stored.
  if (!creds || !*creds) return creds;
  auto configured = identity_of(std::string(gateway_url));
  if (!configured) return std::unexpected(configured.error());
  auto stored = identity_of((*creds)->gateway);
  if (!stored) return std::unexpected(stored.error());
  // Compares parsed identities rather than the URL text. A client with no recorded gateway never
  // matches and is given up like a foreign one; its stored file and secret stay untouched here.
  if (*stored && **stored == **configured) return creds;
  obs::info(kLogTarget, "stored OAuth client belongs to a different gateway; re-provisioning",
            {{"client_id", (*creds)->client_id},
             {"stored_gateway", (*creds)->gateway.value_or("<unrecorded>")},
             {"gateway", std::string(gateway_url)}});
  return std::optional<OAuthClientCreds>();
}

Result<void> store_creds_at(SecretStore& store, const std::filesystem::path& path, const OAuthClientCreds& creds) {
  // StoredCreds has no field for the secret, so the serialised text cannot contain it.
  const StoredCreds stored{creds.client_id, creds.token_endpoint, creds.scopes, creds.gateway};
  const std::string text = veltranquist_json::to_string_pretty(stored);
  if (auto set = store.set(secret_service(), creds.client_id, creds.client_secret); !set)
    return std::unexpected(keyring(set.error()));
  // If this write fails, the secret set above stays in the store; a retry with the same client_id
  // replaces it.
  if (auto w = fsutil::atomic_write_0600(path, text); !w)
    return std::unexpected(
        PluginOAuthError(PluginOAuthError::Kind::CredsWrite, fsutil::io_context(path.string(), w.error()).message()));
  return {};
}

Result<void> store_creds(SecretStore& store, const OAuthClientCreds& creds) {
  auto path = creds_path();
  if (!path) return std::unexpected(PluginOAuthError(PluginOAuthError::Kind::CredsPathUnresolvable, {}));
  return store_creds_at(store, *path, creds);
}

// Deletes the secret before the file, because the file is the only record here of the client_id
// that names it. When the store fails, the file stays and a later call can try again. No cache
// folder means nothing to delete, which is success.
Result<void> delete_creds(SecretStore& store) {
  auto path = creds_path();
  if (!path) return {};
  auto stored = read_stored(*path);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) {
    auto removed = store.remove(secret_service(), (*stored)->client_id);
    // A secret that is already gone is accepted, so a deletion that stopped before the file was
    // removed can be finished by calling again.
    if (!removed && !removed.error().not_found()) return std::unexpected(keyring(removed.error()));
  }
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  // A file that was never there sets no error; a reported error counts only while the file still
  // exists.
  if (ec && std::filesystem::exists(*path))
    return std::unexpected(
        PluginOAuthError(PluginOAuthError::Kind::CredsRemove, fsutil::io_context(path->string(), ec).message()));
  return {};
}

// Turns the relative lifetime into an absolute expiry: expires_in 3600 at now_unix 1000 gives
// 4600. A negative lifetime counts as 0, so the token is already expired when cached. With a
// negative clock the lifetime is counted from 0, matching the clamp in now_secs.
CachedHookToken CachedHookToken::from_response_at(const gateway::types::auth::HookTokenResponse& r,
                                                  std::int64_t now_unix) {
  const std::uint64_t lifetime = r.expires_in < 0 ? 0 : static_cast<std::uint64_t>(r.expires_in);
  if (now_unix < 0) return {r.access_token, lifetime};
  const auto now = static_cast<std::uint64_t>(now_unix);
  // Compares by subtraction because the sum itself could wrap round to a small number; a sum too
  // large is held at the maximum.
  const std::uint64_t at = now > std::numeric_limits<std::uint64_t>::max() - lifetime
                               ? std::numeric_limits<std::uint64_t>::max()
                               : now + lifetime;
  return {r.access_token, at};
}

CachedHookToken CachedHookToken::from_response(const gateway::types::auth::HookTokenResponse& r) {
  return from_response_at(
      r, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string PluginTokenCache::key(std::string_view gateway, std::string_view plugin_id) {
  std::string k(gateway);
  k += kUnitSeparator;
  k += plugin_id;
  return k;
}

// Returns a copy of the token only if it outlives the margin. At 1000 with a margin of 60 the
// horizon is 1060: a token expiring at 1060 is refused, one at 1061 is returned. An expired entry
// stays in the map until put replaces it or an invalidation erases it.
std::optional<CachedHookToken> PluginTokenCache::get(std::string_view gateway, std::string_view plugin_id,
                                                     std::uint64_t margin_secs) const {
  const auto now = now_secs();
  // Held at the maximum on overflow, so a huge margin refuses every token instead of wrapping
  // round and accepting expired ones.
  const auto horizon = now > std::numeric_limits<std::uint64_t>::max() - margin_secs
                           ? std::numeric_limits<std::uint64_t>::max()
                           : now + margin_secs;
  std::lock_guard lock(mu_);
  auto it = tokens_.find(key(gateway, plugin_id));
  if (it == tokens_.end() || horizon >= it->second.expires_at) return std::nullopt;
  return it->second;
}

void PluginTokenCache::put(std::string_view gateway, std::string_view plugin_id, CachedHookToken token) {
  std::lock_guard lock(mu_);
  tokens_.insert_or_assign(key(gateway, plugin_id), std::move(token));
}

void PluginTokenCache::invalidate(std::string_view gateway, std::string_view plugin_id) {
  std::lock_guard lock(mu_);
  tokens_.erase(key(gateway, plugin_id));
}

// Drops the plugin's tokens for all gateways. Keys sort by gateway first, so one plugin's entries
// are not adjacent and the whole map is scanned.
void PluginTokenCache::invalidate_plugin(std::string_view plugin_id) {
  // The separator is part of the suffix, so invalidating plugin "b" leaves the tokens of plugin
  // "ab" alone.
  std::string suffix(1, kUnitSeparator);
  suffix += plugin_id;
  std::lock_guard lock(mu_);
  std::erase_if(tokens_, [&](const auto& kv) { return std::string_view(kv.first).ends_with(suffix); });
}

}  // namespace veltranquist_bridge::auth::plugin_oauth
