#pragma once
// Install stamps in the metadata folder: a plugin whose stamp names the
// manifest's digest and the same plugins folder is current and not fetched again.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::sync::apply::stamp {

using host_sync::ApplyError;
using veltranquist_models::bridge::manifest::entries::PluginEntry;

struct PluginStamp {
  std::string sha256;
  std::string root;
  std::vector<std::string> mcp_servers;

  bool operator==(const PluginStamp&) const = default;
};
VQ_JSON_RECORD(PluginStamp, req("sha256", &PluginStamp::sha256), req("root", &PluginStamp::root),
               def("mcp_servers", &PluginStamp::mcp_servers))

// metadata/plugin-stamps/<id>.json
std::filesystem::path stamp_path(const std::filesystem::path& metadata_dir, std::string_view plugin_id);

// The stamp when the plugin folder exists and the stamp matches its digest and root.
std::optional<PluginStamp> current(const std::filesystem::path& metadata_dir, const std::filesystem::path& plugins_dir,
                                   const PluginEntry& plugin);
[[nodiscard]] std::expected<void, ApplyError> write(const std::filesystem::path& metadata_dir,
                                                    std::string_view plugin_id, const PluginStamp& stamp);
[[nodiscard]] std::expected<void, ApplyError> clear(const std::filesystem::path& metadata_dir,
                                                    std::string_view plugin_id);
// Marks the plugin's folder as the bridge's while it is being replaced: a
// stamp that names no digest, so it is never current, yet a sweep knows the
// folder as the bridge's should the promotion stop before its stamp is written.
[[nodiscard]] std::expected<void, ApplyError> claim(const std::filesystem::path& metadata_dir,
                                                    std::string_view plugin_id,
                                                    const std::filesystem::path& plugins_dir);

}  // namespace veltranquist_bridge::sync::apply::stamp
