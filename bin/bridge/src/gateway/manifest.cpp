/*
 * Checks a signed manifest in two independent steps and words the errors of both. The first
 * decodes key and signature from Base64, checks their lengths and verifies the signature over the
 * payload's raw bytes; the second parses those bytes and turns the decoder's errors into this
 * namespace's types. Neither step calls the other, so a caller must verify first and decode only
 * on success. Failures of the first step are the alternatives is_signature_failure() accepts,
 * those of the second the ones it does not.
 */
#include <veltranquist_bridge/gateway/manifest.hpp>

#include <span>

#include <sodium.h>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/ed25519.hpp>
#include <veltranquist_identifiers/ascii.hpp>
#include <veltranquist_models/bridge/manifest/decode.hpp>

namespace veltranquist_bridge::gateway::manifest {

namespace {

using veltranquist_identifiers::ascii::trim;

// Merges several lambdas into one callable for std::visit, which picks the overload by the
// alternative held. With no catch-all lambda, an alternative added to the variant fails to compile
// until each visit handles it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Wording for people; debug() gives the variant name instead. Required 3 and supported 2 read
// "manifest requires schema 3 but this bridge supports up to 2; upgrade the bridge".
std::string ManifestError::message() const {
  return std::visit(
      Overload{
          [](const PubkeyBase64& e) { return "pubkey base64 decode: " + e.reason; },
          [](const PubkeyLength& e) { return "pubkey must be 32 bytes (ed25519), got " + std::to_string(e.actual); },
          [](const PubkeyParse& e) { return "pubkey parse: " + e.reason; },
          [](const SignatureBase64& e) { return "signature base64 decode: " + e.reason; },
          [](const SignatureLength& e) {
            return "signature must be 64 bytes (ed25519), got " + std::to_string(e.actual);
          },
          [](const Verify& e) { return "signature verification failed: " + e.reason; },
          [](const PayloadParse& e) { return "manifest payload parse: " + e.reason; },
          [](const SchemaTooNew& e) {
            return "manifest requires schema " + std::to_string(e.required) + " but this bridge supports up to " +
                   std::to_string(e.supported) + "; upgrade the bridge";
          },
          [](const BridgeTooOld& e) {
            return "bridge " + e.local + " is older than the " + e.required + " this gateway requires";
          },
      },
      v_);
}

// Alternatives with one field print as Name(value), those with two as Name { field: value }, for
// example "SchemaTooNew { required: 3, supported: 2 }". Strings are quoted, numbers are not.
std::string ManifestError::debug() const {
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  return std::visit(Overload{
                        [&](const PubkeyBase64& e) { return "PubkeyBase64(" + quoted(e.reason) + ")"; },
                        [](const PubkeyLength& e) { return "PubkeyLength(" + std::to_string(e.actual) + ")"; },
                        [&](const PubkeyParse& e) { return "PubkeyParse(" + quoted(e.reason) + ")"; },
                        [&](const SignatureBase64& e) { return "SignatureBase64(" + quoted(e.reason) + ")"; },
                        [](const SignatureLength& e) { return "SignatureLength(" + std::to_string(e.actual) + ")"; },
                        [&](const Verify& e) { return "Verify(" + quoted(e.reason) + ")"; },
                        [&](const PayloadParse& e) { return "PayloadParse(" + quoted(e.reason) + ")"; },
                        [](const SchemaTooNew& e) {
                          return "SchemaTooNew { required: " + std::to_string(e.required) +
                                 ", supported: " + std::to_string(e.supported) + " }";
                        },
                        [&](const BridgeTooOld& e) {
                          return "BridgeTooOld { local: " + quoted(e.local) + ", required: " + quoted(e.required) +
                                 " }";
                        },
                    },
                    v_);
}

// Stops at the first failure, with the key handled completely before the signature is looked at.
std::expected<void, ManifestError> verify_envelope(const SignedManifestEnvelope& envelope, std::string_view pubkey) {
  // Trimmed so that whitespace around the key text, such as a trailing newline, does not fail the
  // decoding.
  auto key = base64::decode_standard(trim(pubkey));
  if (!key) return std::unexpected(ManifestError(PubkeyBase64{key.error().message()}));
  // Must come before the fixed-size span below, which requires 32 readable bytes.
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return std::unexpected(ManifestError(PubkeyLength{key->size()}));
  if (!ed25519::is_valid_public_key(std::span<const std::uint8_t, 32>(key->data(), 32))) {
    return std::unexpected(ManifestError(PubkeyParse{"Cannot decompress Edwards point"}));
  }

  auto signature = base64::decode_standard(trim(envelope.signature.as_str()));
  if (!signature) return std::unexpected(ManifestError(SignatureBase64{signature.error().message()}));
  // The verifier takes a bare pointer and reads 64 bytes from it, so a shorter signature must not
  // get that far.
  if (signature->size() != crypto_sign_BYTES) {
    return std::unexpected(ManifestError(SignatureLength{signature->size()}));
  }

  // Can be repeated: libsodium returns 1 when already initialised and a negative value only on
  // failure. That failure is reported as Verify and so counts as a signature failure.
  if (sodium_init() < 0) return std::unexpected(ManifestError(Verify{"the signature library failed to start"}));
  // libsodium's verifier is the strict one: small-order keys and R points and
  // non-canonical S are refused, not just equation failures.
  const auto& payload = envelope.payload;
  // The signature covers the payload exactly as received; parsing and reserialising it first could
  // change the bytes and break verification.
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(payload.data()),
                                  payload.size(), key->data()) != 0) {
    return std::unexpected(ManifestError(Verify{"signature error"}));
  }
  return {};
}

std::expected<SignedManifest, ManifestError> decode_payload(const SignedManifestEnvelope& envelope) {
  namespace decode = veltranquist_models::bridge::manifest::decode;
  // The library version is passed in for comparison with the bridge version the manifest requires.
  auto manifest = decode::decode_payload(envelope.payload, brand::kLibraryVersion);
  if (manifest) return std::move(*manifest);
  // Each decoder error maps to the type of the same name here; `own` becomes `local`.
  return std::unexpected(
      std::visit(Overload{
                     [](const decode::SchemaTooNew& e) {
                       return ManifestError(SchemaTooNew{e.required, e.supported});
                     },
                     [](const decode::BridgeTooOld& e) {
                       return ManifestError(BridgeTooOld{e.own, e.required});
                     },
                     [](const decode::PayloadParse& e) { return ManifestError(PayloadParse{e.reader_error}); },
                 },
                 manifest.error().kind));
}

}  // namespace veltranquist_bridge::gateway::manifest
