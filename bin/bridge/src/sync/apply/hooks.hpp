#pragma once
// The hook file the bridge writes into every plugin ("hooks/hooks.json") and
// the two fields of the plugin's own plugin.json that point the host at it.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/host_sync/hooks_schema.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::sync::apply::hooks {

using host_sync::ApplyError;
using veltranquist_models::bridge::manifest::entries::HookEntry;
using veltranquist_models::bridge::manifest::entries::PluginEntry;

struct Managed {
  bool operator==(const Managed&) const = default;
};
struct Missing {
  bool operator==(const Missing&) const = default;
};
struct Unreadable {
  std::string text;
  bool operator==(const Unreadable&) const = default;
};
using PluginJsonStatus = std::variant<Managed, Missing, Unreadable>;

// The hook file's content: governance entries (with the plugin's hook bearer),
// the comms entries when `exe` is known, then the manifest hooks the plugin
// includes. `bearer` is needed only when governance or includes are set.
host_sync::hooks_schema::HooksFile build_hooks(const PluginEntry& plugin, std::span<const HookEntry> manifest_hooks,
                                               const std::string& origin, const std::string& bearer,
                                               const std::optional<std::filesystem::path>& exe);

// Writes plugin_dir/hooks/hooks.json and reads it back. It carries a bearer,
// so it is private to the user (0600).
[[nodiscard]] std::expected<fsutil::FileReceipt, ApplyError> write_hooks_json(
    const proxy::LoopbackEndpoint& loopback, const PluginEntry& plugin, const std::filesystem::path& plugin_dir,
    std::span<const HookEntry> manifest_hooks);

// Sets "hooks" = "./hooks/hooks.json" and "installationPreference" = "required"
// in the plugin's plugin.json, writing only when one differs.
[[nodiscard]] std::expected<PluginJsonStatus, ApplyError> ensure_plugin_json_managed_fields(
    const std::filesystem::path& plugin_dir);

// The running program's path, when the platform tells it.
std::optional<std::filesystem::path> current_exe();

}  // namespace veltranquist_bridge::sync::apply::hooks
