#pragma once
// Bearer acquisition: the ordered chain of credential providers, the bearer
// cache in front of it, and what a failed chain means at the command line.
//
// The entry points are tasks (runtime/task.hpp); no Asio header is needed here.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <veltranquist_bridge/auth/error.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_identifiers/session.hpp>

namespace veltranquist_bridge::gateway {
class GatewayClient;
}

namespace veltranquist_bridge::auth {

using runtime::Task;

// The caller's gateway client; providers share its HTTPS client and pool.
using Client = gateway::GatewayClient;

// A set, non-empty PAT variable; a `pat.file` that names an existing path; or
// an enabled session.
bool has_credential_source(const config::Config& config);

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual std::string_view name() const = 0;
  virtual Task<AuthResult> authenticate(veltranquist_identifiers::SessionId session_id, const Client& client) = 0;
};

// One per provider, registered with `Registered<AuthProviderRegistration>`;
// higher priority runs first.
struct AuthProviderRegistration {
  std::unique_ptr<AuthProvider> (*constructor)(const config::Config& config);
  std::int32_t priority;
};

// Every registered provider built from the configuration, highest priority
// first; equal priorities keep registration order.
std::vector<std::unique_ptr<AuthProvider>> provider_chain(const config::Config& config);

// Runs the providers one after another, skipping the cache read; the first
// success is stored in the bearer cache (bound to the credentials captured
// before any provider ran) and returned. A bearer that cannot be stored is
// never handed out.
Task<ChainResult> authenticate_with_chain(config::Config config, veltranquist_identifiers::SessionId session_id,
                                          const Client& client);

// The cached bearer for the configured gateway and credentials that stays
// valid for more than `margin_secs`; with `expected_session_id`, only one
// minted under that "x-session-id".
[[nodiscard]] std::expected<std::optional<gateway::types::HelperOutput>, ChainError> read_cached(
    const config::Config& config, std::uint64_t margin_secs,
    const std::optional<std::string>& expected_session_id = std::nullopt);

// The cache when it holds a bearer valid for more than 30 seconds, else the chain.
Task<ChainResult> acquire_bearer(config::Config config, veltranquist_identifiers::SessionId session_id,
                                 const Client& client);
Task<ChainResult> bearer_from_cache_or_chain(config::Config config, veltranquist_identifiers::SessionId session_id,
                                             const Client& client);

// Loads the configuration itself and accepts a cached bearer only when it was
// minted for `session_id`.
Task<std::expected<gateway::types::HelperOutput, AuthUnavailable>> load_and_acquire_bearer(
    veltranquist_identifiers::SessionId session_id, std::uint64_t margin_secs, const Client& client);

}  // namespace veltranquist_bridge::auth
