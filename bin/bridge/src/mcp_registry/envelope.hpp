#pragma once
// "manifest-envelope.json": the last accepted envelope, for conditional fetches
// and the stored-envelope replay check. Apart from the registry's header, which
// would otherwise bring the whole manifest model to every file that names a
// registry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::mcp_registry {

using veltranquist_models::bridge::manifest::SignedManifestEnvelope;

inline constexpr std::string_view kEnvelopeFile = "manifest-envelope.json";

struct EnvelopeFragment {
  veltranquist_identifiers::ValidatedUrl gateway;
  SignedManifestEnvelope envelope;
  std::optional<std::string> etag;
};
VQ_JSON_RECORD(EnvelopeFragment, req("gateway", &EnvelopeFragment::gateway),
               req("envelope", &EnvelopeFragment::envelope), opt("etag", &EnvelopeFragment::etag))

// The stored envelope fragment, or none; the gateway is not checked here, each
// caller compares it with its own.
[[nodiscard]] fsutil::IoResult<std::optional<EnvelopeFragment>> read_envelope();
[[nodiscard]] fsutil::IoResult<std::optional<EnvelopeFragment>> read_envelope_in(
    const std::filesystem::path& metadata_dir);

// Writes "manifest-envelope.json" (pretty, atomic, 0600) and reads it back.
[[nodiscard]] fsutil::IoResult<> write_envelope(const std::filesystem::path& metadata_dir,
                                                const EnvelopeFragment& fragment);

}  // namespace veltranquist_bridge::mcp_registry
