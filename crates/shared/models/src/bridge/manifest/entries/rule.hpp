#pragma once
// A standing instruction of the signed manifest. Read only.
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/marketplace.hpp>
#include <veltranquist_identifiers/plugin.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/ids.hpp>
#include <veltranquist_models/bridge/manifest/entries/publication.hpp>

namespace veltranquist_models::bridge::manifest::entries {

struct RuleEntry {
  veltranquist_identifiers::MarketplaceRuleId id;
  veltranquist_identifiers::RuleName name;  // the section heading in AGENTS.md
  std::string description;
  std::string file_path;
  std::vector<std::string> tags;
  ids::Sha256Digest sha256;
  std::string instructions;  // always inline, unlike a skill's body
  // Host kind names kept as texts, so an unknown host does not fail the manifest.
  std::vector<std::string> hosts;
  std::vector<veltranquist_identifiers::PluginId> plugins;
  std::optional<ManagedPublicationRef> publication;

  friend bool operator==(const RuleEntry&, const RuleEntry&) = default;
};
VQ_JSON_RECORD(RuleEntry, req("id", &RuleEntry::id), req("name", &RuleEntry::name),
               req("description", &RuleEntry::description), req("file_path", &RuleEntry::file_path),
               def("tags", &RuleEntry::tags), req("sha256", &RuleEntry::sha256),
               req("instructions", &RuleEntry::instructions), def("hosts", &RuleEntry::hosts),
               def("plugins", &RuleEntry::plugins), opt("publication", &RuleEntry::publication))

// Whether one of the rule's hosts names an OpenCode host kind; unknown names are
// passed over.
bool rule_targets_opencode(const RuleEntry& rule);

// The rules that go into OpenCode's managed AGENTS.md block, ordered by the bytes of
// their ids; rules with equal ids keep their manifest order.
std::vector<const RuleEntry*> opencode_rules(const std::vector<RuleEntry>& rules);

}  // namespace veltranquist_models::bridge::manifest::entries
