// `oauth-client`: shows or renews the OAuth client plugins' hook tokens are
// minted from. The secret is never printed.
// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/auth.hpp>
#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/plugin_oauth/token.hpp>
#include <veltranquist_bridge/auth/session_identity.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/text_join.hpp>

namespace veltranquist_bridge::cli::oauth_client {

namespace po = auth::plugin_oauth;

namespace {

// Only reads, and needs neither the gateway nor the configuration. The path is printed before the
// credentials are loaded, so the user sees where to look even when loading fails.
ExitStatus status(po::SecretStore& store) {
  auto path = po::creds_path();
  if (!path) {
    stdio::diag("oauth-client status: cache directory unresolvable");
    return ExitStatus::Failure;
  }
  stdio::print_line("creds path: " + path->string());
  auto creds = po::load_creds(store);
  if (!creds) {
    stdio::diag("oauth-client status: " + creds.error().message());
    return ExitStatus::Failure;
  }
  // Loading succeeded but found nothing stored. That is a valid state before the first
  // provisioning, so it ends in Ok and not in Failure.
  if (!*creds) {
    stdio::print_line("status: not provisioned (run `bridge sync` once or `oauth-client rotate`)");
    return ExitStatus::Ok;
  }
  stdio::print_line("client_id: " + (*creds)->client_id);
  stdio::print_line("token endpoint: " + (*creds)->token_endpoint);
  stdio::print_line("scopes: " + text::join((*creds)->scopes, " "));
  return ExitStatus::Ok;
}

// Obtains a bearer token for the user, then has new client credentials provisioned and stored. The
// HTTP client and the store are references and must outlive the task, which the blocking call in
// cmd_oauth_client ensures. Errors are reduced to their text, as the caller only prints them.
runtime::Task<std::expected<po::StoredCreds, std::string>> cmd_rotate(config::Config config, std::string gateway_url,
                                                                      const gateway::http::Client& http,
                                                                      po::SecretStore& store) {
  // The URL is copied into the client, not moved, because provisioning below needs it again.
  gateway::GatewayClient client(gateway_url, http);
  auto session_id = auth::session_identity::stable_session_id(config);
  auto bearer = co_await auth::bearer_from_cache_or_chain(config, std::move(session_id), client);
  // Without a bearer the store has not been touched, so the existing credentials stay in place.
  if (!bearer) co_return std::unexpected(bearer.error().message());
  auto creds = co_await po::provision_and_store(store, client, bearer->token, gateway_url);
  if (!creds) co_return std::unexpected(creds.error().message());
  // Hands back just the id, endpoint, scopes and gateway, which covers what the caller prints.
  co_return po::StoredCreds{std::move(creds->client_id), std::move(creds->token_endpoint), std::move(creds->scopes),
                            std::move(creds->gateway)};
}

}  // namespace

ExitStatus cmd_oauth_client(const Invocation& in) {
  const auto& words = in.flags.positionals();
  // Without a word the command shows the status, so a bare call changes nothing.
  const std::string sub = words.empty() ? "status" : words.front();
  auto& store = in.ctx->plugin_tokens().store();
  if (sub == "status") return status(store);
  // Unknown words are turned away before the configuration is consulted, so a typing error is
  // reported as Usage even when the configuration is broken.
  if (sub != "rotate") {
    stdio::diag("unknown oauth-client subcommand: " + sub);
    stdio::eprint_str("usage: " + std::string(brand::get().slug) + " oauth-client [status | rotate]\n");
    return ExitStatus::Usage;
  }
  // Only the rotation needs the configuration, for the gateway URL and the session id; "status"
  // has already returned and works without it.
  const auto& config = in.ctx->config();
  if (!config) {
    stdio::diag(config.error().message());
    return ExitStatus::Failure;
  }
  auto rotated =
      runtime::block_on(in.ctx->runtime(), cmd_rotate(*config, config->gateway(), in.ctx->http_client(), store));
  if (!rotated) {
    stdio::diag("oauth-client rotate: " + rotated.error());
    return ExitStatus::Failure;
  }
  stdio::print_line("Rotated OAuth client secret for " + rotated->client_id);
  stdio::print_line("scopes: " + text::join(rotated->scopes, " "));
  stdio::print_line("token endpoint: " + rotated->token_endpoint);
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::oauth_client
