#pragma once
// Whether a verified manifest may be applied at all: not replayed, issued
// within the clock window, not older than the stored envelope, and for the
// gateway still configured. Also storing the accepted envelope.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/sync/error/apply_failed.hpp>
#include <veltranquist_bridge/sync/replay.hpp>
#include <veltranquist_bridge/sync/sync.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::sync::acceptance {

using veltranquist_models::bridge::manifest::SignedManifest;

// How the envelope came and who asks: 0 a sync run with a full fetch, 1 a
// registry refresh with a full fetch, 2 the stored envelope reused after "not
// modified". Mode 2 skips the clock check; any mode but 0 lets an equal
// version through.
enum class ReuseMode : std::uint8_t { SyncFetched = 0, RefreshFetched = 1, StoredReused = 2 };

// What `accept` needs from its surroundings.
struct AcceptEnv {
  std::optional<std::filesystem::path> metadata_dir;
  std::chrono::system_clock::time_point now;
  // The configured gateway still is the one the run started for.
  std::function<std::expected<void, SyncError>(const std::string& gateway)> ensure_not_superseded;
  std::string_view own_version;  // for decoding the stored envelope
};

// The previous record of this gateway, or an all-defaults one.
[[nodiscard]] std::expected<last_sync::LastSyncState, SyncError> accept(const SignedManifest& manifest,
                                                                        const std::string& gateway, bool force_replay,
                                                                        ReuseMode mode, const AcceptEnv& env);

// The production surroundings: the metadata folder, the system clock and the
// configuration file.
AcceptEnv production_env();

}  // namespace veltranquist_bridge::sync::acceptance

namespace veltranquist_bridge::sync {

// Reads the configuration file afresh (not the run's loaded configuration) and
// compares its gateway with `started_for`.
[[nodiscard]] std::expected<void, ApplyError> check_not_superseded(const std::string& started_for);
[[nodiscard]] std::expected<void, SyncError> ensure_not_superseded(const std::string& gateway);

// Writes "manifest-envelope.json" into the metadata folder.
[[nodiscard]] std::expected<void, ApplyError> persist_envelope_in(
    const std::optional<std::filesystem::path>& metadata_dir, const std::string& gateway,
    const veltranquist_models::bridge::manifest::SignedManifestEnvelope& envelope,
    const std::optional<std::string>& etag);

}  // namespace veltranquist_bridge::sync
