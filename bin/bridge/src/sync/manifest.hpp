#pragma once
// Whether a fetched envelope may be trusted, and the manifest it carries: the
// pinned key, or the unsigned and trust-on-first-use options. A key pinned by
// managed policy is never bypassed.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/config/trust.hpp>
#include <veltranquist_bridge/gateway/manifest.hpp>
#include <veltranquist_bridge/sync/error.hpp>

namespace veltranquist_bridge::sync::manifest {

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
  std::function<std::expected<std::string, SyncError>(std::string_view gateway)> fetch_pubkey;
  std::function<std::expected<void, config::trust::TrustError>(std::string_view gateway, std::string_view key)>
      persist_pin;
};

// The trust on first use pin is written only after the envelope verified and the
// payload decoded; a failed step leaves the trust record as it was.
std::expected<SignedManifest, SyncError> verify_fetched(std::string_view gateway, const SignedManifestEnvelope& envelope,
                                                        bool allow_unsigned, bool allow_tofu, const VerifyDeps& deps);

}  // namespace veltranquist_bridge::sync::manifest
