#pragma once
// The manifest of a sync run: retrieval (a cached or freshly minted bearer, the
// conditional request against the stored envelope, one re-authentication when
// the gateway refuses a cached bearer) and whether a fetched envelope may be
// trusted (the pinned key, or the unsigned and trust-on-first-use options; a key
// pinned by managed policy is never bypassed).
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/gateway/fetch.hpp>
#include <veltranquist_bridge/gateway/manifest.hpp>
#include <veltranquist_bridge/gateway/manifest_answer.hpp>
#include <veltranquist_bridge/gateway/types.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/error.hpp>
#include <veltranquist_bridge/sync/steps.hpp>

namespace veltranquist_bridge::gateway {
class GatewayClient;
}
namespace veltranquist_bridge::gateway::http {
class Client;
}

namespace veltranquist_bridge::sync::manifest {

// ---- trust ----

using gateway::manifest::ManifestError;
using gateway::manifest::SignedManifest;
using gateway::manifest::SignedManifestEnvelope;

// "managed policy" or "config file".
std::string_view pin_source_text(config::trust::PinSource source);

// SchemaTooNew and BridgeTooOld keep their values; anything else is a manifest
// the bridge cannot read.
SyncError map_manifest_error(const ManifestError& error);

// A key or signature failure becomes SignatureFailed with the repair hint for
// the pin's source; any other error goes through map_manifest_error.
SyncError signature_failure(const ManifestError& error, std::string_view gateway, config::trust::PinSource source);

// What the verification step needs from outside.
struct VerifyDeps {
  std::function<std::expected<config::trust::PinnedKeyState, config::trust::TrustError>(std::string_view gateway)>
      pin_state;
  // The gateway's served signing key (Base64), its failure already a sync error.
  std::function<runtime::Task<std::expected<std::string, SyncError>>(std::string gateway)> fetch_pubkey;
  std::function<std::expected<void, config::trust::TrustError>(std::string_view gateway, std::string_view key)>
      persist_pin;
};

// The trust on first use pin is written only after the envelope verified and the
// payload decoded; a failed step leaves the trust record as it was. The
// envelope and the deps must outlive the awaited task.
runtime::Task<std::expected<SignedManifest, SyncError>> verify_fetched(std::string gateway,
                                                                       const SignedManifestEnvelope& envelope,
                                                                       bool allow_unsigned, bool allow_tofu,
                                                                       const VerifyDeps& deps);

// ---- retrieval ----

using runtime::Task;

inline constexpr std::string_view kFreshCredential = "a freshly issued credential";
inline constexpr std::string_view kBothCredentials = "both the cached credential and a freshly minted replacement";

// Fetches the manifest of the configured gateway over `http` (the process's
// shared client). The client must outlive the task.
Task<std::expected<steps::FetchedManifest, SyncError>> fetch_authenticated_manifest(
    const gateway::http::Client& http, config::Config config, gateway::fetch::Freshness freshness);

// A bearer from the credential chain (which caches it), bypassing the cache.
Task<std::expected<gateway::types::HelperOutput, SyncError>> mint_bearer(config::Config config,
                                                                         const gateway::GatewayClient& client);

// `Rejected` with status 401 or 403.
bool is_unauthorized(const std::expected<gateway::conditional::ManifestResponse, gateway::GatewayError>& answer);

// A gateway failure as the run reports it. `bearer` is the refused token, when
// the request carried one.
SyncError map_gateway_error(const gateway::GatewayError& error, const config::Config& config, std::string_view endpoint,
                            std::string_view credential, const std::optional<std::string>& bearer);

}  // namespace veltranquist_bridge::sync::manifest
