// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/manifest.hpp>

#include <boost/asio/awaitable.hpp>

#include <variant>

#include <veltranquist_bridge/sync/error/pubkey_stale.hpp>
#include <veltranquist_bridge/sync/error/trust.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::sync::manifest {

namespace gm = gateway::manifest;
namespace trust = config::trust;

// Every source other than Policy reads as "config file". Both results are literals, so errors can
// keep the view without owning the text.
std::string_view pin_source_text(trust::PinSource source) {
  return source == trust::PinSource::Policy ? "managed policy" : "config file";
}

// Version mismatches keep their own cases because their messages name the versions involved.
// Everything else becomes ManifestShape with no deeper source.
SyncError map_manifest_error(const ManifestError& error) {
  if (auto* e = error.get<gm::SchemaTooNew>()) return error::SchemaTooNew{e->required, e->supported};
  if (auto* e = error.get<gm::BridgeTooOld>()) return error::BridgeTooOld{e->local, e->required};
  return error::ManifestShape{
      error::ManifestShapeCause{error::ManifestShapeCause::Kind::Manifest, error::CarriedError{error.message(), {}}}};
}

// Errors that are not about the signature fall back to map_manifest_error(), so a version mismatch
// found during verification does not tell the user to change the pin.
SyncError signature_failure(const ManifestError& error, std::string_view gateway, trust::PinSource source) {
  if (!error.is_signature_failure()) return map_manifest_error(error);
  // The advice depends on who controls the pin: a policy key is changed in the policy, a config
  // key by the user.
  std::string fix = source == trust::PinSource::Policy
                        ? "Update the policy-supplied key (env var or managed policy) to the key this gateway "
                          "serves at /v1/bridge/pubkey."
                        : "Remove the [sync.trust] section from the config file, or run `install --apply --pubkey "
                          "<base64>`, then sync again.";
  return error::SignatureFailed{error.message(), std::string(gateway), pin_source_text(source), std::move(fix)};
}

namespace {

using veltranquist_identifiers::ascii::trim;

// Decodes without checking any signature; the caller decides whether that is allowed.
[[nodiscard]] std::expected<SignedManifest, SyncError> decoded(const SignedManifestEnvelope& envelope) {
  auto manifest = gm::decode_payload(envelope);
  if (!manifest) return std::unexpected(map_manifest_error(manifest.error()));
  return std::move(*manifest);
}

[[nodiscard]] std::expected<SignedManifest, SyncError> verified(std::string_view gateway,
                                                                const SignedManifestEnvelope& envelope,
                                                                std::string_view key, trust::PinSource source) {
  // The signature is checked before the payload is decoded, so a mismatch is reported ahead of any
  // decoding error.
  if (auto ok = gm::verify_envelope(envelope, key); !ok) {
    return std::unexpected(signature_failure(ok.error(), gateway, source));
  }
  return decoded(envelope);
}

}  // namespace

// `envelope` and `deps` are references and must outlive the awaited task, while `gateway` is held
// by the coroutine itself.
runtime::Task<std::expected<SignedManifest, SyncError>> verify_fetched(std::string gateway,
                                                                       const SignedManifestEnvelope& envelope,
                                                                       bool allow_unsigned, bool allow_tofu,
                                                                       const VerifyDeps& deps) {
  auto state = deps.pin_state(gateway);
  if (!state) co_return std::unexpected(SyncError(error::Trust{state.error()}));

  if (auto* pinned = std::get_if<trust::Pinned>(&*state)) {
    const auto source = pinned->record.source;
    // An existing pin outranks the flag: the run is refused, not verified.
    if (allow_unsigned) {
      co_return std::unexpected(SyncError(error::UnsignedRefusedPinned{gateway, pin_source_text(source)}));
    }
    co_return verified(gateway, envelope, pinned->record.key.as_str(), source);
  }

  // This comes before the stale check, so a pin for another gateway does not stop an unsigned run.
  if (allow_unsigned) co_return decoded(envelope);

  // Must precede the first-use path, or `allow_tofu` would replace a pin made for another gateway.
  if (auto* stale = std::get_if<trust::Stale>(&*state)) {
    co_return std::unexpected(SyncError(error::PubkeyStale{stale->pinned, stale->configured}));
  }

  if (!allow_tofu) co_return std::unexpected(SyncError(error::PubkeyNotPinned{}));
  auto key = co_await deps.fetch_pubkey(gateway);
  if (!key) co_return std::unexpected(key.error());
  // The same trimmed text is used to verify and to persist, so the stored key is exactly the one
  // that matched.
  const std::string served(trim(*key));
  // A key fetched on first use is an operator pin, also before it is written.
  auto manifest = verified(gateway, envelope, served, trust::PinSource::Operator);
  // The pin is written only after the key has verified this manifest, so a mismatched key is never
  // stored.
  if (!manifest) co_return manifest;
  // If the pin cannot be saved the run fails, although the manifest was verified.
  if (auto pinned = deps.persist_pin(gateway, served); !pinned) {
    co_return std::unexpected(SyncError(error::Trust{pinned.error()}));
  }
  co_return manifest;
}

}  // namespace veltranquist_bridge::sync::manifest
