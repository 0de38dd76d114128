#pragma once
// Per-plugin steps of the apply pass that are not staging: the Node install of
// a plugin folder and the sweep of plugins the manifest no longer carries.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/apply/node_deps.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::auth::plugin_oauth {
class PluginTokenCache;
}

namespace veltranquist_bridge::runtime {
class Runtime;
}

namespace veltranquist_bridge::sync::apply::plugin {

using host_sync::ApplyError;
using veltranquist_models::bridge::manifest::SignedManifest;

// node_deps::install on the blocking pool; an error only when that task itself failed.
runtime::Task<std::expected<node_deps::NodeInstall, ApplyError>> install_node_packages(runtime::Runtime& rt,
                                                                                       std::string plugin_id,
                                                                                       std::filesystem::path folder);

// Removes every plugin folder the bridge put there (it has a stamp) that the
// manifest no longer lists, with its stamp and its ".<id>.old" leftover; folders
// others put there stay; a removed plugin's cached hook tokens are dropped from
// `hook_tokens` (when given). The removed names in listing order.
[[nodiscard]] std::expected<std::vector<std::string>, ApplyError> remove_stale_plugins(
    const std::filesystem::path& plugins_dir, const std::filesystem::path& metadata_dir, const SignedManifest& manifest,
    auth::plugin_oauth::PluginTokenCache* hook_tokens);

}  // namespace veltranquist_bridge::sync::apply::plugin
