#pragma once
// Manifest retrieval for a sync run: a cached or freshly minted bearer, the
// conditional request against the stored envelope, and one re-authentication
// when the gateway refuses a cached bearer.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gateway/conditional.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/gateway/fetch.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_bridge/sync/error.hpp>
#include <veltranquist_bridge/sync/steps.hpp>

namespace veltranquist_bridge::gateway {
class GatewayClient;
}
namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::sync::manifest {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kFreshCredential = "a freshly issued credential";
inline constexpr std::string_view kBothCredentials = "both the cached credential and a freshly minted replacement";

// Loads the configuration, then fetches the manifest of its gateway over
// `http` (the process's shared client). The client must outlive the task.
Task<std::expected<steps::FetchedManifest, SyncError>> fetch_authenticated_manifest(
    const gateway::http::Client& http, gateway::fetch::Freshness freshness);

// A bearer from the credential chain (which caches it), bypassing the cache.
Task<std::expected<gateway::types::HelperOutput, SyncError>> mint_bearer(config::Config config,
                                                                         const gateway::GatewayClient& client);

// `Rejected` with status 401 or 403.
bool is_unauthorized(const std::expected<gateway::conditional::ManifestResponse, gateway::GatewayError>& answer);

// A gateway failure as the run reports it. `bearer` is the refused token, when
// the request carried one.
SyncError map_gateway_error(const gateway::GatewayError& error, const config::Config& config,
                            std::string_view endpoint, std::string_view credential,
                            const std::optional<std::string>& bearer);

}  // namespace veltranquist_bridge::sync::manifest
