#pragma once
// The two checks between a manifest envelope as the gateway sent it and a
// manifest the sync engine may act on: the Ed25519 signature, then the payload
// with its version gate. Both are pure: no state, files or network.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::gateway::manifest {

using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest::SignedManifestEnvelope;

struct PubkeyBase64 {
  std::string reason;
};
struct PubkeyLength {
  std::size_t actual = 0;
};
struct PubkeyParse {
  std::string reason;
};
struct SignatureBase64 {
  std::string reason;
};
struct SignatureLength {
  std::size_t actual = 0;
};
struct Verify {
  std::string reason;
};
struct PayloadParse {
  std::string reason;
};
struct SchemaTooNew {
  std::uint32_t required = 0;
  std::uint32_t supported = 0;
};
struct BridgeTooOld {
  std::string local;
  std::string required;
};

class ManifestError {
 public:
  // Declaration order matters: everything up to and including Verify is a
  // signature failure.
  using Variant = std::variant<PubkeyBase64, PubkeyLength, PubkeyParse, SignatureBase64, SignatureLength, Verify,
                               PayloadParse, SchemaTooNew, BridgeTooOld>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> ManifestError(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& value() const { return v_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  // A key or signature failure (as opposed to a manifest the bridge cannot use).
  bool is_signature_failure() const { return v_.index() <= 5; }

  std::string message() const;
  // The variant name with its payload, for logs and test failures.
  std::string debug() const;

 private:
  Variant v_;
};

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
