#pragma once
// Where the Claude Code files the bridge mirrors live inside Claude Code's
// plugins folder, and which marketplaces of the manifest are mirrored.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::layout {

using Path = std::filesystem::path;
namespace manifest = veltranquist_models::bridge::manifest;

// {plugins}/"marketplaces"/{id}
Path marketplace_dir(const Path& plugins, std::string_view id);
// {plugins}/"cache"/{id}
Path cache_dir(const Path& plugins, std::string_view id);
// {plugins}/"cache"/{id}/{plugin}/"current": the install path Claude Code records.
Path cache_install_dir(const Path& plugins, std::string_view id, std::string_view plugin);
// "{plugin}@{id}"
std::string plugin_key(std::string_view plugin, std::string_view id);

// One marketplace of the manifest as mirrored for Claude Code.
struct HostMarketplace {
  std::string id;
  std::string name;
  std::vector<veltranquist_identifiers::PluginId> plugin_ids;
  std::vector<std::string> allow_cross_marketplace_dependencies_on;
  std::vector<manifest::external::ManifestExternalMarketplace> external_marketplaces;
  std::vector<manifest::external::ManifestExternalPlugin> external_plugins;

  // The names that belong to the marketplace: the mirrored plugins, then the
  // pass-through plugins.
  std::vector<std::string> retained(const std::vector<std::string>& mirrored) const;
};

// None when the manifest carries no plugins; else one per marketplace, in order.
std::vector<HostMarketplace> host_marketplaces(const manifest::SignedManifest& m);

}  // namespace veltranquist_bridge::integration::claude_code_cli::layout
