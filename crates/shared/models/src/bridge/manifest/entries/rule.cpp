/*
 * Picks the rules aimed at OpenCode and puts them in a fixed order without copying them.
 */
#include <veltranquist_models/bridge/manifest/entries/rule.hpp>

#include <algorithm>

#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_models::bridge::manifest::entries {

bool rule_targets_opencode(const RuleEntry& rule) { return host::targeted_by(host::HostProduct::OpenCode, rule.hosts); }

std::vector<const RuleEntry*> opencode_rules(const std::vector<RuleEntry>& rules) {
  // These point into rules, so they hold only while that vector lives and does not reallocate.
  std::vector<const RuleEntry*> out;
  for (const RuleEntry& rule : rules)
    if (rule_targets_opencode(rule)) out.push_back(&rule);
  // Ids compare as text: "rule-10" comes before "rule-9".
  std::ranges::stable_sort(out, [](const RuleEntry* a, const RuleEntry* b) { return a->id.as_str() < b->id.as_str(); });
  return out;
}

}  // namespace veltranquist_models::bridge::manifest::entries
