// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/auth/plugin_oauth/token.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::auth::plugin_oauth {

namespace {

bool loopback_host(const boost::urls::url_view& u) {
  using boost::urls::host_type;
  if (u.host_type() == host_type::ipv4) return u.host_ipv4_address().to_bytes()[0] == 127;
  if (u.host_type() == host_type::ipv6) return u.host_ipv6_address().is_loopback();
  return veltranquist_identifiers::ascii::iequals(u.host(), "localhost");
}

}  // namespace

namespace token {

// Falls back to the endpoint as given whenever it cannot rewrite: either URL fails to parse, the
// endpoint is not loopback, or the gateway has no host. Path and query are kept: localhost port
// 8080 with path /token, against an https gateway on port 8443, becomes that gateway's host on
// 8443, still with /token.
std::string gateway_aligned_endpoint(std::string_view endpoint, std::string_view gateway_url) {
  auto e = boost::urls::parse_absolute_uri(endpoint);
  auto g = boost::urls::parse_absolute_uri(gateway_url);
  if (!e || !g) return std::string(endpoint);
  if (!loopback_host(*e)) return std::string(endpoint);
  if (!g->has_authority() || g->encoded_host().empty()) return std::string(endpoint);
  boost::urls::url out(*e);
  out.set_scheme(g->scheme());
  out.set_encoded_host(g->encoded_host());
  // A gateway without an explicit port relies on its scheme's default, so the endpoint's own port
  // has to go; otherwise 8080 from the loopback address would be carried over to the gateway's
  // host.
  if (g->has_port())
    out.set_port(g->port());
  else
    out.remove_port();
  std::string rewritten(out.buffer());
  obs::info(kLogTarget, "gateway advertised a loopback hook-token endpoint; re-pointed it at the configured gateway",
            {{"original", std::string(endpoint)}, {"rewritten", rewritten}});
  return rewritten;
}

runtime::Task<Result<gateway::types::auth::HookTokenResponse>> mint_hook_token(
    const gateway::GatewayClient& client, OAuthClientCreds creds, std::string gateway_url,
    veltranquist_identifiers::PluginId plugin_id) {
  // Alignment comes before the origin check below, so a loopback endpoint is judged by where the
  // request will really go.
  std::string endpoint = gateway_aligned_endpoint(creds.token_endpoint, gateway_url);
  // The gateway may name a token endpoint on an authorisation host of its
  // own; the client secret goes there only over TLS.
  const auto parsed = boost::urls::parse_absolute_uri(endpoint);
  const bool on_gateway = mcp_registry::url_origin(endpoint) == mcp_registry::url_origin(gateway_url);
  // The parse result is tested first because the scheme is read through it; an endpoint that does
  // not parse is refused even if the origins compare equal. A plain http endpoint passes only on
  // the gateway's own origin.
  if (!parsed || (!on_gateway && parsed->scheme_id() != boost::urls::scheme::https)) {
    co_return std::unexpected(PluginOAuthError(
        PluginOAuthError::Kind::ForeignTokenEndpoint,
        "hook-token endpoint " + mcp_registry::url_origin(endpoint) + " is neither on the configured gateway " +
            mcp_registry::url_origin(gateway_url) + " nor reached over https; the client secret is not sent there"));
  }
  auto minted = co_await client.mint_plugin_hook_token(std::move(endpoint), std::move(creds.client_id),
                                                       std::move(creds.client_secret), std::move(plugin_id));
  if (!minted) co_return std::unexpected(PluginOAuthError(std::move(minted.error())));
  co_return std::move(*minted);
}

}  // namespace token

runtime::Task<Result<OAuthClientCreds>> provision_and_store(SecretStore& store, const gateway::GatewayClient& client,
                                                            std::string bearer, std::string gateway_url) {
  auto answer = co_await client.provision_oauth_client(std::move(bearer));
  if (!answer) co_return std::unexpected(PluginOAuthError(std::move(answer.error())));
  // The client being replaced, whose secret goes once the new one is stored.
  std::optional<std::string> previous;
  // Read before the new credentials are stored, while the file can still name the old client. A
  // missing, unreadable or undecodable file leaves this empty, and then no old secret is removed.
  if (auto path = creds_path()) {
    if (auto text = fsutil::read_optional(*path); text && *text)
      if (auto old = veltranquist_json::from_str<StoredCreds>(**text)) previous = old->client_id;
  }
  OAuthClientCreds creds{std::move(answer->client_id), std::move(answer->client_secret),
                         std::move(answer->token_endpoint), std::move(answer->scopes), std::move(gateway_url)};
  // Returning here leaves the old client's secret in place, since the removal comes later.
  if (auto stored = store_creds(store, creds); !stored) co_return std::unexpected(stored.error());
  // Secrets are removed by client id, so when the gateway returns the same id again the removal
  // must be skipped or it would hit the client just stored.
  if (previous && *previous != creds.client_id) {
    // An entry that is already gone counts as removed. Other failures are only logged, because the
    // new credentials are already stored and usable.
    if (auto removed = store.remove(secret_service(), *previous); !removed && !removed.error().not_found())
      obs::warn(kLogTarget, "the replaced OAuth client's secret could not be removed",
                {{"client_id", *previous}, {"error", removed.error().message()}});
  }
  co_return creds;
}

}  // namespace veltranquist_bridge::auth::plugin_oauth
