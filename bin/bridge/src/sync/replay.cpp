#include <veltranquist_bridge/sync/replay.hpp>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/rfc3339_codec.hpp>

namespace veltranquist_bridge::sync::replay {

bool ReplayRecord::belongs_to(std::string_view gateway_url) const {
  return gateway && mcp_registry::same_origin(*gateway, gateway_url);
}

std::expected<std::optional<ReplayRecord>, ReplayStateError> read_replay_state(const std::filesystem::path& file) {
  auto text = fsutil::read_optional(file);
  if (!text) {
    auto cause = text.error().message();
    return std::unexpected(ReplayStateError{"read replay state " + file.string() + ": " + cause, cause});
  }
  if (!*text) return std::optional<ReplayRecord>{};
  auto record = veltranquist_json::from_str<ReplayRecord>(**text);
  if (!record) {
    auto cause = record.error().message();
    return std::unexpected(ReplayStateError{"parse replay state " + file.string() + ": " + cause, cause});
  }
  return std::optional<ReplayRecord>(std::move(*record));
}

UtcInstant to_instant(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return UtcInstant{std::chrono::sys_seconds(secs.time_since_epoch()), static_cast<std::uint32_t>(nanos)};
}

std::expected<void, SyncError> check_skew(const UtcInstant& not_before, const UtcInstant& now) {
  using std::chrono::nanoseconds;
  auto d = std::chrono::duration_cast<nanoseconds>(not_before.seconds - now.seconds) +
           (nanoseconds(not_before.nanos) - nanoseconds(now.nanos));
  if (d > kAllowedSkew || d < -kAllowedSkew)
    return std::unexpected(SyncError(error::ManifestSkew{veltranquist_models::rfc3339::format_utc(not_before),
                                                         veltranquist_models::rfc3339::format_utc(now)}));
  return {};
}

std::expected<void, SyncError> check_replay(const ReplayRecord& previous, const SignedManifest& manifest) {
  if (!previous.manifest_version || manifest.manifest_version > *previous.manifest_version) return {};
  return std::unexpected(
      SyncError(error::ReplayedManifest{previous.manifest_version->as_str(), manifest.manifest_version.as_str()}));
}

}  // namespace veltranquist_bridge::sync::replay
