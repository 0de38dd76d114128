#pragma once
// Unpacks a plugin's gzip-compressed tar archive into its staged folder. Only
// regular files the manifest lists are written, each after its digest matched;
// every other entry, and every path that could leave the folder, is refused.
#include <expected>
#include <filesystem>
#include <string_view>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::sync::apply::archive {

using host_sync::ApplyError;
using veltranquist_models::bridge::manifest::entries::PluginEntry;

// Blocking: runs on the blocking pool. On success the folder holds exactly the
// plugin's files; on failure what was written so far stays for the caller to remove.
[[nodiscard]] std::expected<void, ApplyError> extract_verified(std::string_view bytes, const PluginEntry& plugin,
                                                               const std::filesystem::path& stage);

}  // namespace veltranquist_bridge::sync::apply::archive
