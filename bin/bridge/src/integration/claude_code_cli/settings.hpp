#pragma once
// Claude Code loads a mirrored plugin only when its user settings enable it
// ("enabledPlugins") and know its marketplace ("extraKnownMarketplaces"). The
// bridge merges its own entries there, including the foreign plugins and
// marketplaces its plugins depend on, and never touches an entry it did not
// write. Also the skill listing budget.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/marketplace.hpp>
#include <veltranquist_models/bridge/plugin_bundle.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::settings {

using Path = std::filesystem::path;
using host_sync::ApplyError;
template <class T = void>
using Result = std::expected<T, ApplyError>;
namespace external = veltranquist_models::bridge::manifest::external;

// One marketplace mirrored in this run and the plugins it actually received.
struct Mirrored {
  std::string id;
  std::vector<std::string> plugins;
};

struct ForeignRefs {
  std::vector<external::ManifestExternalMarketplace> external_marketplaces;  // no two equal
  std::set<std::string> keys;                                                // foreign dependency keys

  void extend(const ForeignRefs& other);
  std::vector<std::string> external_names() const;
};

// `stale` marketplaces lose every key; `mirrored` ones are enabled and known.
// The file is written only when its content changed.
[[nodiscard]] Result<> merge_settings(const std::vector<Mirrored>& mirrored, const std::vector<std::string>& stale,
                                      const marketplace::Owned& previous, const ForeignRefs& refs);

// The foreign part of the merge: dependency keys and foreign marketplaces.
[[nodiscard]] Result<> apply_settings(boost::json::object& settings, const Path& path,
                                      const marketplace::Owned& previous, const ForeignRefs& refs);

// ".claude-plugin/plugin.json", else "claude-plugin/plugin.json"; problems are
// logged and give none.
std::optional<veltranquist_models::bridge::plugin_bundle::PluginManifest> read_plugin_manifest(const Path& plugin);

// The foreign references of one mirrored marketplace's plugins.
ForeignRefs collect(const layout::HostMarketplace& marketplace, const std::vector<Path>& plugin_folders,
                    const std::vector<std::string>& mirrored_ids);

// Splices the budget into the standalone and managed settings files and
// records (or forgets) the value written.
[[nodiscard]] Result<> sync_skill_budget(std::optional<std::uint32_t> budget);

}  // namespace veltranquist_bridge::integration::claude_code_cli::settings
