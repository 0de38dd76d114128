#pragma once
// The plugin OAuth calls that go to the gateway. Async code only: pulls in
// the gateway client.
#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/gateway.hpp>

namespace veltranquist_bridge::auth::plugin_oauth {

// Provisions a client with the caller's bearer and stores it; the secret of
// the client it replaces is removed from the store afterwards.
runtime::Task<Result<OAuthClientCreds>> provision_and_store(SecretStore& store, const gateway::GatewayClient& client,
                                                            std::string bearer, std::string gateway_url);

namespace token {
// A loopback endpoint is re-pointed at the gateway's scheme, host and port.
std::string gateway_aligned_endpoint(std::string_view endpoint, std::string_view gateway_url);

// Mints at the aligned endpoint; an endpoint off the configured gateway's
// origin is refused before the secret is sent anywhere.
runtime::Task<Result<gateway::types::auth::HookTokenResponse>> mint_hook_token(
    const gateway::GatewayClient& client, OAuthClientCreds creds, std::string gateway_url,
    veltranquist_identifiers::PluginId plugin_id);
}  // namespace token

}  // namespace veltranquist_bridge::auth::plugin_oauth
