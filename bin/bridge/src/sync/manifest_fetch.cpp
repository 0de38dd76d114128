// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/manifest.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/auth/jwt.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sync/error/authentication.hpp>
#include <veltranquist_bridge/sync/manifest_cache.hpp>

namespace veltranquist_bridge::sync::manifest {

namespace {

constexpr std::string_view kTarget = "bridge::sync::fetch";
// A cached bearer must stay valid at least this long to be used for the request.
constexpr std::uint64_t kCacheMarginSecs = 30;

using Answer = std::expected<gateway::conditional::ManifestResponse, gateway::GatewayError>;

error::CarriedError carried(const gateway::GatewayError& e) { return {e.message(), e.source_message()}; }

}  // namespace

// A success or any other failure gives false, so a rejection with status 500, for example, neither
// clears the credential cache nor triggers another login.
bool is_unauthorized(const Answer& answer) {
  if (answer) return false;
  const auto& e = answer.error();
  return e.kind() == gateway::GatewayError::Kind::Rejected && (e.status() == 401 || e.status() == 403);
}

// Sorts a failure into three results: a refused credential with repair details, a manifest whose
// shape could not be read, and a general gateway error for the rest.
SyncError map_gateway_error(const gateway::GatewayError& e, const config::Config& config, std::string_view endpoint,
                            std::string_view credential, const std::optional<std::string>& bearer) {
  using K = gateway::GatewayError::Kind;
  // The same condition as is_unauthorized, applied to a bare error; the two must agree, or a
  // refusal that cleared the cache would be reported as something else.
  if (e.kind() == K::Rejected && (e.status() == 401 || e.status() == 403)) {
    error::CredentialRejection r;
    r.bin = brand::get().slug;
    r.endpoint = endpoint;
    r.status = static_cast<std::uint16_t>(e.status());
    r.gateway = config.gateway();
    r.credential = credential;
    if (bearer) {
      // The claims are read without checking the signature, which is enough here because they only
      // supply a label for the message. A token that does not decode leaves the identity unset.
      if (auto claims = auth::jwt::decode_unverified(*bearer)) {
        if (auto label = claims->display_label()) r.identity = " for " + *label;
      }
    }
    // The files login writes: a redirected configuration file does not move the token file.
    if (auto layout = auth::setup::resolve_paths()) {
      r.config_file = layout->config_file.string();
      r.pat_file = layout->pat_file.string();
    } else {
      r.config_file = "<unresolvable>";
      r.pat_file = "<unresolvable>";
    }
    r.override_note = error::current_override_note();
    return SyncError(error::GatewayUnauthorized{std::move(r)});
  }
  // A ManifestDecode error counts as a shape problem only when its client error is itself of kind
  // Decode; with another client error, or none, it stays a general gateway error.
  const bool body_undecodable = e.kind() == K::ManifestDecode && e.client_error() &&
                                e.client_error()->kind() == gateway::http::HttpError::Kind::Decode;
  if (e.kind() == K::ManifestEnvelopeShape || body_undecodable) {
    return SyncError(
        error::ManifestShape{error::ManifestShapeCause{error::ManifestShapeCause::Kind::Gateway, carried(e)}});
  }
  return SyncError(error::Gateway{carried(e)});
}

Task<std::expected<gateway::types::HelperOutput, SyncError>> mint_bearer(config::Config config,
                                                                         const gateway::GatewayClient& client) {
  const auto session_id = auth::session_identity::stable_session_id(config);
  auto chained = co_await auth::authenticate_with_chain(config, session_id, client);
  if (chained) co_return std::move(*chained);
  // A chain in which nothing succeeded for want of a credential gets its own error naming the
  // program; other chain failures keep their details in Authentication.
  if (chained.error().none_succeeded()) co_return std::unexpected(SyncError(error::NoCredential{brand::get().slug}));
  co_return std::unexpected(SyncError(error::Authentication{std::move(chained.error())}));
}

// Sends at most two requests. A cached bearer that is refused is replaced once and the request
// repeated; a freshly minted bearer that is refused fails at once, since minting again would only
// repeat the step just taken.
Task<std::expected<steps::FetchedManifest, SyncError>> fetch_authenticated_manifest(
    const gateway::http::Client& http, config::Config config, gateway::fetch::Freshness freshness) {
  const std::string gateway = config.gateway();
  const gateway::GatewayClient client(gateway, http);

  // A cache that cannot be read ends the run, whereas an empty result just means that a bearer has
  // to be minted.
  auto cached = auth::cache::read_for(config, gateway, kCacheMarginSecs);
  if (!cached) co_return std::unexpected(SyncError(error::CredentialCache{std::move(cached.error())}));
  // Keeps its value after the retry, so the error text can tell "both credentials refused" from
  // "fresh credential refused".
  const bool from_cache = cached->has_value();
  std::string bearer;
  if (from_cache) {
    bearer = (*cached)->token;
  } else {
    auto minted = co_await mint_bearer(config, client);
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    bearer = std::move(minted->token);
  }

  auto stored = manifest_cache::stored_envelope(gateway);
  // Copied out because stored is moved into resolve at the end, while both requests need the same
  // etag.
  const std::optional<std::string> etag = stored ? stored->etag : std::nullopt;

  Answer answer = co_await gateway::fetch_manifest_conditional(client, bearer, etag, freshness);
  // With a cached bearer and a 401, the cache is cleared, a new bearer minted and the request sent
  // again. With a minted bearer and a 401, this block is skipped and the refusal is handled below.
  if (is_unauthorized(answer) && from_cache) {
    obs::warn(kTarget, "gateway refused the cached token; discarding it and re-authenticating");
    // Has to come before minting: the credential chain caches what it mints, so clearing
    // afterwards would throw away the replacement.
    if (auto cleared = auth::cache::clear(); !cleared) {
      co_return std::unexpected(SyncError(error::CredentialCache{std::move(cleared.error())}));
    }
    auto minted = co_await mint_bearer(config, client);
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    bearer = std::move(minted->token);
    answer = co_await gateway::fetch_manifest_conditional(client, bearer, etag, freshness);
  }
  if (is_unauthorized(answer)) {
    // A refused bearer must not be offered again by the next run.
    if (auto cleared = auth::cache::clear(); !cleared) {
      co_return std::unexpected(SyncError(error::CredentialCache{std::move(cleared.error())}));
    }
  }
  if (!answer) {
    // By now bearer holds the last token sent, so after a retry the reported identity is that of
    // the replacement.
    co_return std::unexpected(map_gateway_error(answer.error(), config, "manifest",
                                                from_cache ? kBothCredentials : kFreshCredential, bearer));
  }
  auto resolved = manifest_cache::resolve(gateway, std::move(*answer), std::move(stored));
  // resolve knows nothing of the bearer, so the one the gateway accepted, cached or minted, is
  // added here for the later steps.
  if (resolved) resolved->bearer = std::move(bearer);
  co_return resolved;
}

}  // namespace veltranquist_bridge::sync::manifest
