#pragma once
// The two checks between a manifest envelope as the gateway sent it and a
// manifest the sync engine may act on: the Ed25519 signature, then the payload
// with its version gate. Both are pure: no state, files or network.
#include <expected>
#include <string>
#include <string_view>

#include <veltranquist_bridge/gateway/manifest_error.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::gateway::manifest {

using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest::SignedManifestEnvelope;

// The manifest schema this build reads; the manifest request announces the same number.
using veltranquist_models::bridge::manifest::kSupportedSchemaVersion;

// Checks the envelope's signature (strict Ed25519) against the Base64 key text.
// A bad key is reported before a bad signature.
[[nodiscard]] std::expected<void, ManifestError> verify_envelope(const SignedManifestEnvelope& envelope,
                                                                 std::string_view pubkey);

// Reads the payload as a manifest, refusing first one that needs a newer schema
// or a newer bridge. Does not verify.
[[nodiscard]] std::expected<SignedManifest, ManifestError> decode_payload(const SignedManifestEnvelope& envelope);

}  // namespace veltranquist_bridge::gateway::manifest
