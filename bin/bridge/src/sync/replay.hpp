#pragma once
// The replay guard of acceptance: the clock window and the strictly-newer rule
// against the last-sync record.
#include <chrono>
#include <expected>

#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/sync/error.hpp>
#include <veltranquist_models/bridge/manifest.hpp>
#include <veltranquist_models/bridge/manifest_version.hpp>
#include <veltranquist_models/rfc3339.hpp>

namespace veltranquist_bridge::sync::replay {

using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest_version::ManifestVersion;
using veltranquist_models::rfc3339::UtcInstant;

// How far `not_before` may lie from this machine's clock, either way.
inline constexpr std::chrono::seconds kAllowedSkew{300};

UtcInstant to_instant(std::chrono::system_clock::time_point t);

[[nodiscard]] std::expected<void, SyncError> check_skew(const UtcInstant& not_before, const UtcInstant& now);
[[nodiscard]] std::expected<void, SyncError> check_replay(const last_sync::LastSyncState& previous,
                                                          const SignedManifest& manifest);

}  // namespace veltranquist_bridge::sync::replay
