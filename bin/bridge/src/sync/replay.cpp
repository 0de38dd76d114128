/*
 * Turns clock readings into manifest instants and refuses a manifest whose start is too far from
 * the current time or whose version is not above the recorded one.
 */
#include <veltranquist_bridge/sync/replay.hpp>

#include <veltranquist_models/rfc3339_codec.hpp>

namespace veltranquist_bridge::sync::replay {

UtcInstant to_instant(std::chrono::system_clock::time_point t) {
  // Flooring keeps the remainder non-negative before 1970 too: -0.25 s becomes second -1 plus
  // 750,000,000 ns, which fits the unsigned field.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return UtcInstant{std::chrono::sys_seconds(secs.time_since_epoch()), static_cast<std::uint32_t>(nanos)};
}

std::expected<void, SyncError> check_skew(const UtcInstant& not_before, const UtcInstant& now) {
  using std::chrono::nanoseconds;
  auto d = std::chrono::duration_cast<nanoseconds>(not_before.seconds - now.seconds) +
           (nanoseconds(not_before.nanos) - nanoseconds(now.nanos));
  // The limits themselves pass: 300 s off is accepted, 300 s and 1 ns is not.
  if (d > kAllowedSkew || d < -kAllowedSkew)
    return std::unexpected(SyncError(error::ManifestSkew{veltranquist_models::rfc3339::format_utc(not_before),
                                                         veltranquist_models::rfc3339::format_utc(now)}));
  return {};
}

std::expected<void, SyncError> check_replay(const last_sync::LastSyncState& previous, const SignedManifest& manifest) {
  // Without a recorded version there is nothing to replay; an equal version is refused.
  if (!previous.manifest_version || manifest.manifest_version > *previous.manifest_version) return {};
  return std::unexpected(
      SyncError(error::ReplayedManifest{previous.manifest_version->as_str(), manifest.manifest_version.as_str()}));
}

}  // namespace veltranquist_bridge::sync::replay
