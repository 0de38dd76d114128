/*
 * Decides whether a manifest may be applied for a gateway, and stores the envelope of an accepted
 * one. `accept` checks the manifest against two separate memories in the metadata folder, the
 * last-sync record and the stored envelope, and then asks whether the configured gateway is still
 * the same. It writes nothing itself: it hands back the previous record, and `persist_envelope_in`
 * is a separate call. The gateway check rereads the configuration on each call, so it can be
 * repeated during a run.
 */
#include <veltranquist_bridge/sync/acceptance.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/mcp_registry/envelope.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_models/bridge/manifest/decode.hpp>

namespace veltranquist_bridge::sync {

namespace {

constexpr std::string_view kTarget = "bridge::sync";

// The two version mismatches keep their own error types with both versions; other decode errors
// become a manifest shape error that carries just the message.
SyncError decode_error_to_sync(const veltranquist_models::bridge::manifest::decode::DecodeError& e) {
  namespace d = veltranquist_models::bridge::manifest::decode;
  if (auto* s = std::get_if<d::SchemaTooNew>(&e.kind)) return error::SchemaTooNew{s->required, s->supported};
  if (auto* b = std::get_if<d::BridgeTooOld>(&e.kind)) return error::BridgeTooOld{b->own, b->required};
  return error::ManifestShape{error::ManifestShapeCause{error::ManifestShapeCause::Kind::Manifest,
                                                        error::CarriedError{e.message(), std::nullopt}}};
}

}  // namespace

std::expected<void, ApplyError> check_not_superseded(const std::string& started_for) {
  // The one read of the file during a run besides its caller's: another process
  // may have switched the gateway since the run began.
  auto cfg = config::Config::load();
  // A configuration that cannot be read counts as a failure, not as an unchanged gateway, so the
  // caller does not publish on a guess.
  if (!cfg)
    return std::unexpected(
        ApplyError::Io{"re-read gateway before publishing sync", fsutil::IoError::other(cfg.error().message())});
  std::string current = cfg->gateway();
  if (!mcp_registry::same_origin(started_for, current))
    return std::unexpected(ApplyError::Superseded{started_for, std::move(current)});
  return {};
}

std::expected<void, SyncError> ensure_not_superseded(const std::string& gateway) {
  if (auto r = check_not_superseded(gateway); !r) return std::unexpected(apply_error_to_sync(r.error()));
  return {};
}

std::expected<void, ApplyError> persist_envelope_in(
    const std::optional<std::filesystem::path>& metadata_dir, const std::string& gateway,
    const veltranquist_models::bridge::manifest::SignedManifestEnvelope& envelope,
    const std::optional<std::string>& etag) {
  if (!metadata_dir)
    return std::unexpected(ApplyError::Io{"resolve bridge metadata dir",
                                          fsutil::IoError::other("no LOCALAPPDATA / state dir resolvable")});
  // The gateway is parsed before the folder is created, so an invalid URL leaves the disk
  // untouched.
  auto url = veltranquist_identifiers::ValidatedUrl::try_new(gateway);
  if (!url) return std::unexpected(ApplyError::Serialize{"manifest envelope", url.error().message()});
  mcp_registry::EnvelopeFragment fragment{std::move(*url), envelope, etag};
  if (auto r = fsutil::create_dir_all_mode_0700(*metadata_dir); !r)
    return std::unexpected(host_sync::error::io_error("create metadata dir at", *metadata_dir, r.error()));
  if (auto r = mcp_registry::write_envelope(*metadata_dir, fragment); !r)
    return std::unexpected(host_sync::error::io_error("write", *metadata_dir / mcp_registry::kEnvelopeFile, r.error()));
  return {};
}

}  // namespace veltranquist_bridge::sync

namespace veltranquist_bridge::sync::acceptance {

std::expected<last_sync::LastSyncState, SyncError> accept(const SignedManifest& manifest, const std::string& gateway,
                                                          bool force_replay, ReuseMode mode, const AcceptEnv& env) {
  if (!env.metadata_dir) return std::unexpected(SyncError(error::PathUnresolvable{}));

  last_sync::LastSyncState previous;
  auto stored = last_sync::read_last_sync(*env.metadata_dir / std::string(last_sync::kFileName));
  // This comes before the `force_replay` test, so forcing a replay does not get past a corrupt
  // record.
  if (!stored) {
    obs::error(kTarget, "replay state file is corrupt; refusing to apply", {{"error", stored.error().message()}});
    return std::unexpected(
        SyncError(error::ReplayStateCorrupt{error::CarriedError{stored.error().message(), stored.error().source()}}));
  }
  // A missing record, or one of another gateway, leaves `previous` at its defaults, so versions
  // seen at one gateway do not count against another.
  if (*stored && (*stored)->belongs_to(gateway)) previous = std::move(**stored);

  if (!force_replay) {
    if (mode != ReuseMode::StoredReused) {
      if (auto r = replay::check_skew(manifest.not_before, replay::to_instant(env.now)); !r)
        return std::unexpected(r.error());
    }

    // If the record and the manifest both hold version A, a refresh or a reused envelope skips the
    // replay check, while a sync fetch still goes through it. Without a recorded version this is
    // false and the check runs.
    bool equal_reuse = previous.manifest_version && mode != ReuseMode::SyncFetched &&
                       *previous.manifest_version == manifest.manifest_version;
    if (!equal_reuse) {
      if (auto r = replay::check_replay(previous, manifest); !r) return std::unexpected(r.error());
    }

    auto fragment = mcp_registry::read_envelope_in(*env.metadata_dir);
    if (!fragment)
      return std::unexpected(apply_failed(ApplyError::Io{"read accepted manifest envelope", fragment.error()}));
    // The envelope is a second witness: it still reveals an older manifest when the last-sync
    // record is missing. One from another origin is passed over.
    if (*fragment && mcp_registry::same_origin((*fragment)->gateway.as_str(), gateway)) {
      namespace d = veltranquist_models::bridge::manifest::decode;
      auto stored_manifest = d::decode_payload((*fragment)->envelope.payload, env.own_version);
      if (!stored_manifest) return std::unexpected(decode_error_to_sync(stored_manifest.error()));
      // Strictly less, so a manifest of the same version as the stored envelope passes here.
      if (manifest.manifest_version < stored_manifest->manifest_version)
        return std::unexpected(SyncError(
            error::ReplayedManifest{stored_manifest->manifest_version.as_str(), manifest.manifest_version.as_str()}));
    }
  }

  // Runs under `force_replay` too, and last, so the answer is as fresh as possible when `accept`
  // returns. An empty function skips it.
  if (env.ensure_not_superseded) {
    if (auto r = env.ensure_not_superseded(gateway); !r) return std::unexpected(r.error());
  }
  return previous;
}

AcceptEnv production_env() {
  // The time is fixed when the struct is built, so build a new one for each run; the gateway check
  // reads the configuration when it is called.
  return AcceptEnv{config::paths::dirs::bridge_metadata_dir(), std::chrono::system_clock::now(),
                   [](const std::string& g) { return ensure_not_superseded(g); }, brand::kLibraryVersion};
}

}  // namespace veltranquist_bridge::sync::acceptance
