#pragma once
// The replay guard of acceptance: the clock window and the strictly-newer rule,
// and the part of "last-sync.json" they need.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/sync/error.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest.hpp>
#include <veltranquist_models/bridge/manifest_version.hpp>
#include <veltranquist_models/rfc3339.hpp>

namespace veltranquist_bridge::sync::replay {

using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest_version::ManifestVersion;
using veltranquist_models::rfc3339::UtcInstant;

// How far `not_before` may lie from this machine's clock, either way.
inline constexpr std::chrono::seconds kAllowedSkew{300};

// The fields of the last-sync record that acceptance looks at; every other key
// of the file is left to the record's owner and ignored here.
struct ReplayRecord {
  std::optional<std::string> gateway;
  std::optional<ManifestVersion> manifest_version;

  // The record names this gateway (same origin); false without a gateway.
  bool belongs_to(std::string_view gateway_url) const;
};
VQ_JSON_RECORD(ReplayRecord, opt("gateway", &ReplayRecord::gateway),
               opt("manifest_version", &ReplayRecord::manifest_version))

// "read replay state {}: {}" / "parse replay state {}: {}", with the cause.
struct ReplayStateError {
  std::string text;
  std::string source;
  std::string message() const { return text; }
};

// The record at `file`, or none when the file does not exist.
std::expected<std::optional<ReplayRecord>, ReplayStateError> read_replay_state(const std::filesystem::path& file);

UtcInstant to_instant(std::chrono::system_clock::time_point t);

std::expected<void, SyncError> check_skew(const UtcInstant& not_before, const UtcInstant& now);
std::expected<void, SyncError> check_replay(const ReplayRecord& previous, const SignedManifest& manifest);

}  // namespace veltranquist_bridge::sync::replay
