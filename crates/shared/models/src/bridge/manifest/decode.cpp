/*
 * Reads the payload twice: first as a two-field probe that decides whether this bridge may apply
 * it, then as the full manifest. The first failing check ends the call, and its DecodeError keeps
 * the values from which message() builds the text.
 */
#include <veltranquist_models/bridge/manifest/decode.hpp>

namespace veltranquist_models::bridge::manifest::decode {

std::string DecodeError::message() const {
  // std::visit needs an overload for each alternative of kind, so adding an alternative without
  // one here does not compile.
  struct Text {
    std::string operator()(const SchemaTooNew& e) const {
      return "manifest requires schema " + std::to_string(e.required) + " but this bridge supports up to " +
             std::to_string(e.supported) + "; upgrade the bridge";
    }
    std::string operator()(const BridgeTooOld& e) const {
      return "bridge " + e.own + " is older than the " + e.required + " this gateway requires";
    }
    std::string operator()(const PayloadParse& e) const { return "manifest payload parse: " + e.reader_error; }
  };
  return std::visit(Text{}, kind);
}

std::expected<SignedManifest, DecodeError> decode_payload(std::string_view payload, std::string_view own_version) {
  // A payload the probe cannot read goes straight to the full read, which names the fault.
  if (auto probe = veltranquist_json::from_str<VersionProbe>(payload)) {
    // An equal schema passes and an absent one skips the check. As this runs first, a payload that
    // fails both gates reports SchemaTooNew.
    if (probe->min_schema_version && *probe->min_schema_version > kSupportedSchemaVersion) {
      return std::unexpected(DecodeError{SchemaTooNew{*probe->min_schema_version, kSupportedSchemaVersion}});
    }
    if (probe->min_bridge_version) {
      auto minimum = semver::Version::parse(*probe->min_bridge_version);
      // A minimum that does not parse is refused like one that is too high, and the error carries
      // its raw text.
      if (!minimum || !bridge_version_is_supported(own_version, *minimum)) {
        return std::unexpected(DecodeError{BridgeTooOld{std::string(own_version), *probe->min_bridge_version}});
      }
    }
  }
  auto manifest = veltranquist_json::from_str<SignedManifest>(payload);
  if (!manifest) return std::unexpected(DecodeError{PayloadParse{manifest.error().message()}});
  return std::move(*manifest);
}

}  // namespace veltranquist_models::bridge::manifest::decode
