#pragma once
// The envelope the last accepted run stored, and how a manifest answer is
// resolved against it: a "not modified" answer stands for the stored envelope.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway/manifest_answer.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/sync/error.hpp>
#include <veltranquist_bridge/sync/steps.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::sync::manifest_cache {

inline constexpr std::string_view kEnvelopeFile = "manifest-envelope.json";

// "manifest-envelope.json" in the metadata folder.
// The stored fragment is the registry module's record.
using EnvelopeFragment = mcp_registry::EnvelopeFragment;

// The stored fragment, whatever gateway it names; none when the metadata
// folder cannot be resolved or the file is missing.
[[nodiscard]] fsutil::IoResult<std::optional<EnvelopeFragment>> read_envelope();

// Stored envelopes are compared with the registry's origin rule.
using mcp_registry::same_origin;

// The stored fragment when it is readable and belongs to `gateway`; an
// unreadable one is logged and treated as absent.
std::optional<EnvelopeFragment> stored_envelope(std::string_view gateway);

// The fetched envelope, or the stored one for a "not modified" answer.
[[nodiscard]] std::expected<steps::FetchedManifest, SyncError> resolve(std::string gateway,
                                                                       gateway::conditional::ManifestResponse answer,
                                                                       std::optional<EnvelopeFragment> stored);

}  // namespace veltranquist_bridge::sync::manifest_cache
