#pragma once
// Turns an accepted manifest into files on disk: the organisation plugins
// (staged, verified and promoted with a backup), their hook files, stamps and
// Node packages, the metadata fragments and MCP registry, then one pass over
// the host writers and the installation evidence. Async code only.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/apply/evidence.hpp>
#include <veltranquist_bridge/sync/apply/hooks.hpp>
#include <veltranquist_bridge/sync/apply/swap.hpp>
#include <veltranquist_bridge/sync/steps.hpp>
#include <veltranquist_bridge/sync/sync.hpp>

namespace veltranquist_bridge::sync::apply {

using Path = std::filesystem::path;
using steps::ApplyCancelled;
using steps::ApplyFailure;
using steps::ApplyResult;
using steps::FetchedManifest;
using veltranquist_models::bridge::manifest::SignedManifest;

enum class ChangeKind { Installed = 0, Updated = 1, Unchanged = 2 };

// What one plugin's handling gives the accumulator.
struct PluginResult {
  ChangeKind kind = ChangeKind::Unchanged;
  fsutil::FileReceipt hooks_receipt;
  std::vector<std::string> mcp_servers;
  hooks::PluginJsonStatus plugin_json = hooks::Managed{};
  std::optional<std::string> node_failure;
};

struct PluginApplyOutcome {
  std::vector<std::string> installed;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  std::vector<std::string> malformed;
  std::vector<HostWarning> warnings;
  std::vector<fsutil::FileReceipt> receipts;
  std::map<std::string, std::vector<std::string>> plugin_mcp_servers;

  void record(const std::string& plugin_id, PluginResult result);
};

// The parts of the pass tests replace; every empty member means the production one.
struct ApplySeams {
  std::optional<std::vector<const host_sync::HostSync*>> writers;
  std::function<bool(const host_sync::HostSync&)> app_absent;
  evidence::CaptureHost capture_host;
  swap::Rename rename = swap::system_rename;
};

// (metadata folder, staging folder), created; the staging folder emptied first.
[[nodiscard]] std::expected<std::pair<Path, Path>, ApplyError> prepare_dirs(const Path& plugins_dir);
[[nodiscard]] std::expected<Path, ApplyError> metadata_dir();

runtime::Task<ApplyResult> apply_manifest(BridgeContext& ctx, const SignedManifest& manifest,
                                          const FetchedManifest& fetched, const Path& plugins_dir,
                                          const CancelToken& cancel, ApplySeams seams = {});

}  // namespace veltranquist_bridge::sync::apply
