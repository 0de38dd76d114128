/*
 * Describes one catalogue as plain data: the plugins it lists by id, the outside marketplaces and
 * plugins that come with it, and optional settings for Claude Code and OpenCode. The nested
 * records bring their own JSON mappings, so reading a marketplace descends into them.
 */
#pragma once
// A named catalogue of the organisation's plugins, with its per-agent options.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/marketplace.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest/external.hpp>
#include <veltranquist_models/bridge/manifest/opencode.hpp>

namespace veltranquist_models::bridge::manifest {

struct ManifestClaudeCode {
  // Zero is kept as given; only the writer of managed settings decides what it means.
  std::optional<std::uint32_t> skill_listing_budget_chars;

  friend bool operator==(const ManifestClaudeCode&, const ManifestClaudeCode&) = default;
};
VQ_JSON_RECORD(ManifestClaudeCode, opt("skill_listing_budget_chars", &ManifestClaudeCode::skill_listing_budget_chars))

struct ManifestMarketplace {
  veltranquist_identifiers::MarketplaceId id;
  std::string name;
  // Holds ids only, and nothing here checks that they resolve to a plugin. The key is required, so
  // an empty catalogue sends [].
  std::vector<veltranquist_identifiers::PluginId> plugin_ids;
  std::vector<std::string> allow_cross_marketplace_dependencies_on;
  std::vector<external::ManifestExternalMarketplace> external_marketplaces;
  std::vector<external::ManifestExternalPlugin> external_plugins;
  // Absence has two levels: without the key this is empty, while {} gives a ManifestClaudeCode
  // whose budget is unset. Code that reads the budget has to test both.
  std::optional<ManifestClaudeCode> claude_code;
  std::optional<opencode::ManifestOpenCode> opencode;

  friend bool operator==(const ManifestMarketplace&, const ManifestMarketplace&) = default;
};
VQ_JSON_RECORD(ManifestMarketplace, req("id", &ManifestMarketplace::id), req("name", &ManifestMarketplace::name),
               req("plugin_ids", &ManifestMarketplace::plugin_ids),
               def("allow_cross_marketplace_dependencies_on",
                   &ManifestMarketplace::allow_cross_marketplace_dependencies_on),
               def("external_marketplaces", &ManifestMarketplace::external_marketplaces),
               def("external_plugins", &ManifestMarketplace::external_plugins),
               opt("claude_code", &ManifestMarketplace::claude_code), opt("opencode", &ManifestMarketplace::opencode))

}  // namespace veltranquist_models::bridge::manifest
