#pragma once
// Plugin files fetched one by one when the gateway serves no archive: each is
// verified against the manifest digest before it is written, and a file the
// installed copy already holds with that digest is copied instead.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/gateway.hpp>
#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
}

namespace veltranquist_bridge::sync::apply::fetch {

using host_sync::ApplyError;
using veltranquist_identifiers::PluginId;
using veltranquist_models::bridge::manifest::entries::PluginFile;

bool sha256_matches(std::string_view computed, std::string_view manifest_digest);

// The installed file's bytes when they hash to the manifest digest; nothing for
// an unsafe path, a missing or unreadable file or another digest.
std::optional<std::string> installed_copy(const std::filesystem::path& installed_plugin, const PluginFile& file);

// Writes the installed copy, or downloads, verifies and writes the file. The
// write runs on the blocking pool. Arguments are owned by the task.
runtime::Task<std::expected<void, ApplyError>> fetch_one_file(runtime::Runtime& rt, gateway::GatewayClient client,
                                                              std::string bearer, PluginId plugin, PluginFile file,
                                                              std::filesystem::path target,
                                                              std::optional<std::string> installed);

}  // namespace veltranquist_bridge::sync::apply::fetch
