#pragma once
// Codex's own files that carry the organisation's skills and MCP servers: a
// local marketplace with one managed plugin in the Codex home, and the
// bridge's keys in the user's "config.toml", edited in place (layout, comments
// and the user's keys kept; the file is written only when its text changed).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/config/toml_doc.hpp>
#include <veltranquist_bridge/config/write.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/host_sync/report.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::integration::codex {

using host_sync::ApplyError;
using host_sync::HostSyncReport;
using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest::entries::SkillEntry;
using veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer;
using Path = std::filesystem::path;

inline constexpr std::string_view kMarketplace = "veltranquist";
inline constexpr std::string_view kPlugin = "veltranquist-managed";

// CODEX_HOME as it is set, else ".codex" in the home folder (relative without one).
Path codex_home();
Path config_toml_path(const Path& home);
Path marketplace_root(const Path& home);
Path managed_plugin_dir(const Path& home);
Path plugin_cache_dir(const Path& home);
// "veltranquist-managed@veltranquist"
std::string managed_plugin_key();

// A skill with no hosts, or one naming a Codex host kind.
bool skill_targets_codex(const SkillEntry& skill);

// 16 hex digits over the Codex skills (by id) and the managed servers' keys and
// loopback URLs: any change of either, or of the proxy port, changes it.
[[nodiscard]] std::expected<std::string, ApplyError> bundle_version(const proxy::LoopbackEndpoint& loopback,
                                                                    const SignedManifest& manifest);

// The "version" of ".codex-plugin/plugin.json" in a plugin folder, when it reads.
std::optional<std::string> installed_bundle_version(const Path& plugin_dir);

// Copies a folder recursively (bytes and permission bits); extra files in the
// destination stay.
[[nodiscard]] std::expected<void, ApplyError> copy_tree(const Path& source, const Path& destination);

// Removes the marketplace root and Codex's cached copy of the plugin.
[[nodiscard]] std::expected<void, ApplyError> remove_managed_dirs(const Path& home);

// Removes a top-level table that has no entries; anything else stays.
[[nodiscard]] std::expected<void, config::write::ConfigWriteError> remove_empty_table(config::toml_doc::Document& doc,
                                                                                      std::string_view name);

// The one editor of config.toml. `enabled` registers the marketplace, enables
// the plugin and declares `servers` behind the loopback proxy; otherwise the
// bridge's keys are removed. A server key the user already uses is left to the
// user, with a warning in `report`.
[[nodiscard]] std::expected<void, ApplyError> edit_config_toml(const Path& home,
                                                               const proxy::LoopbackEndpoint& loopback, bool enabled,
                                                               const std::vector<ManagedMcpServer>& servers,
                                                               HostSyncReport& report);

}  // namespace veltranquist_bridge::integration::codex
