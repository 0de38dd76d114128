/*
 * Builds the folder paths and keys for mirrored plugins and copies the marketplaces out of the
 * manifest.
 */
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::layout {

Path marketplace_dir(const Path& plugins, std::string_view id) { return plugins / "marketplaces" / std::string(id); }

Path cache_dir(const Path& plugins, std::string_view id) { return plugins / "cache" / std::string(id); }

// For id "acme" and plugin "lint" this is {plugins}/cache/acme/lint/current. The last part is
// fixed and carries no version.
Path cache_install_dir(const Path& plugins, std::string_view id, std::string_view plugin) {
  return cache_dir(plugins, id) / std::string(plugin) / "current";
}

std::string plugin_key(std::string_view plugin, std::string_view id) { return config::cat(plugin, "@", id); }

// Appends without removing duplicates, so a name in both lists appears twice.
std::vector<std::string> HostMarketplace::retained(const std::vector<std::string>& mirrored) const {
  std::vector<std::string> out = mirrored;
  for (const auto& p : external_plugins) out.push_back(p.name);
  return out;
}

std::vector<HostMarketplace> host_marketplaces(const manifest::SignedManifest& m) {
  std::vector<HostMarketplace> out;
  // Looks at the manifest's top-level plugins only: with none there, marketplaces that list
  // external plugins are left out too.
  if (m.plugins.empty()) return out;
  for (const auto& mp : m.marketplaces) {
    out.push_back(HostMarketplace{mp.id.as_str(), mp.name, mp.plugin_ids, mp.allow_cross_marketplace_dependencies_on,
                                  mp.external_marketplaces, mp.external_plugins});
  }
  return out;
}

}  // namespace veltranquist_bridge::integration::claude_code_cli::layout
