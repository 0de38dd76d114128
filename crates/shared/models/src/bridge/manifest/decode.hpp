#pragma once
// Turning a verified manifest payload into a manifest: the version gate first, so that a
// manifest of a newer schema or for a newer bridge is refused as such rather than as a
// payload this build happens not to read.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_models::bridge::manifest::decode {

struct SchemaTooNew {
  std::uint32_t required = 0;
  std::uint32_t supported = 0;
  bool operator==(const SchemaTooNew&) const = default;
};
struct BridgeTooOld {
  std::string own;
  std::string required;  // as the manifest gave it
  bool operator==(const BridgeTooOld&) const = default;
};
struct PayloadParse {
  std::string reader_error;  // with its position
  bool operator==(const PayloadParse&) const = default;
};

struct DecodeError {
  std::variant<SchemaTooNew, BridgeTooOld, PayloadParse> kind;

  // "manifest requires schema {} but this bridge supports up to {}; upgrade the bridge",
  // "bridge {} is older than the {} this gateway requires", "manifest payload parse: {}"
  std::string message() const;
  bool operator==(const DecodeError&) const = default;
};

// The two fields the gate looks at; every other key is ignored.
struct VersionProbe {
  std::optional<std::uint32_t> min_schema_version;
  std::optional<std::string> min_bridge_version;
};
VQ_JSON_RECORD(VersionProbe, opt("min_schema_version", &VersionProbe::min_schema_version),
               opt("min_bridge_version", &VersionProbe::min_bridge_version))

// Decodes a payload whose signature has been verified. `own_version` is the version of
// the bridge library built into the program.
[[nodiscard]] std::expected<SignedManifest, DecodeError> decode_payload(std::string_view payload,
                                                                        std::string_view own_version);

}  // namespace veltranquist_models::bridge::manifest::decode
