/*
 * Reads back the envelope an earlier run stored and settles which envelope the current run goes on
 * with. stored_envelope turns each failure of read_envelope into absence, so a damaged file costs
 * a full download and not the run. The fragment whose etag goes into the request must also be the
 * one handed to resolve, since a "not modified" answer speaks only for that etag.
 */
#include <veltranquist_bridge/sync/manifest_cache.hpp>

#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::sync::manifest_cache {

namespace {

constexpr std::string_view kTarget = "bridge::sync::fetch";

}  // namespace

fsutil::IoResult<std::optional<EnvelopeFragment>> read_envelope() {
  auto dir = config::paths::dirs::bridge_metadata_dir();
  // An unresolvable folder counts as nothing stored; only a failed read or parse comes back as an
  // error.
  if (!dir) return std::optional<EnvelopeFragment>{};
  const auto path = *dir / kEnvelopeFile;
  auto text = fsutil::read_optional(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<EnvelopeFragment>{};
  auto fragment = veltranquist_json::from_str<EnvelopeFragment>(**text);
  if (!fragment) {
    return std::unexpected(
        fsutil::io_context("parse " + path.string(), fsutil::IoError::other(fragment.error().message())));
  }
  return std::optional<EnvelopeFragment>(std::move(*fragment));
}

std::optional<EnvelopeFragment> stored_envelope(std::string_view gateway) {
  auto read = read_envelope();
  if (!read) {
    obs::debug(kTarget, "stored manifest envelope unreadable; fetching in full", {{"error", read.error().message()}});
    return std::nullopt;
  }
  if (!*read) return std::nullopt;
  // An etag means something only to the gateway that issued it, so a fragment from another origin
  // is dropped.
  if (!same_origin((*read)->gateway.as_str(), gateway)) return std::nullopt;
  return std::move(*read);
}

std::expected<steps::FetchedManifest, SyncError> resolve(std::string gateway,
                                                         gateway::conditional::ManifestResponse answer,
                                                         std::optional<EnvelopeFragment> stored) {
  if (auto* fetched = std::get_if<gateway::conditional::Fetched>(&answer)) {
    return steps::FetchedManifest{std::move(gateway), std::move(fetched->envelope), std::move(fetched->etag), false};
  }
  // The last field marks reuse: true here, false for a fetched envelope, and registry_refresh
  // picks its acceptance mode from it.
  if (stored) {
    obs::debug(kTarget, "manifest not modified; reusing the stored verified envelope");
    return steps::FetchedManifest{std::move(gateway), std::move(stored->envelope), std::move(stored->etag), true};
  }
  const auto err = gateway::GatewayError::manifest_not_modified_without_cache();
  return std::unexpected(SyncError(error::Gateway{error::CarriedError{err.message(), err.source_message()}}));
}

}  // namespace veltranquist_bridge::sync::manifest_cache
