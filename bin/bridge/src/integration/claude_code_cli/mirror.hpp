#pragma once
// Each plugin of a mirrored marketplace is copied twice from its staged folder
// (the marketplace's "plugins" folder and the cache folder Claude Code installs
// from) and adapted for Claude Code on the way: skills meant for other hosts
// removed, the default hooks pointer dropped, the hooks file stamped and an
// ".mcp.json" written that reaches the managed MCP servers through the proxy.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::mirror {

using Path = std::filesystem::path;
using host_sync::ApplyError;
template <class T = void>
using Result = std::expected<T, ApplyError>;
namespace manifest = veltranquist_models::bridge::manifest;

// Makes `destination` an adapted copy of `staged`. A copy that already matches
// is left untouched; otherwise the new copy is built beside it and swapped in,
// so the folder is never seen half-written or missing.
[[nodiscard]] Result<> mirror_plugin(const proxy::LoopbackEndpoint& endpoint, const Path& staged,
                                     const Path& destination, const std::vector<std::string>& server_keys,
                                     const std::vector<manifest::entries::SkillEntry>& skills);

// Copies the regular files and folders of `source` into `destination`. A
// symbolic link is followed only while it stays inside `source`; links that
// leave it, dangling links, special files and links back into a folder being
// copied are skipped (and logged).
[[nodiscard]] Result<> mirror_dir(const Path& source, const Path& destination);

// Removes every sub-folder of `dir` whose name is not kept; names beginning
// with "." and plain files stay. A missing folder is fine.
[[nodiscard]] Result<> prune_dir(const Path& dir, const std::vector<std::string>& kept);

// A skill targets a host when its host list is empty or names the host.
bool skill_targets_host(const manifest::entries::SkillEntry& skill, veltranquist_models::HostKind host);

// The managed servers (in manifest order) that `plugin` declares by id, plus
// every server no plugin declares when `plugin` is the manifest's first.
std::vector<const manifest::managed_mcp::ManagedMcpServer*> plugin_servers(
    const std::vector<manifest::managed_mcp::ManagedMcpServer>& servers, std::string_view plugin,
    const std::map<std::string, std::vector<std::string>>& declared, bool first_plugin);

}  // namespace veltranquist_bridge::integration::claude_code_cli::mirror
