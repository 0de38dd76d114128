/*
 * Answers manifest questions by linear search, with no state of its own. A host being enabled and
 * a skill targeting it are separate tests here, so a caller that needs both must ask both.
 */
#include <veltranquist_bridge/gateway/manifest_hosts.hpp>

#include <algorithm>

namespace veltranquist_bridge::gateway::manifest_hosts {

namespace host = veltranquist_models::bridge::host;

bool enables_host(const SignedManifest& manifest, HostKind kind) {
  return std::find(manifest.enabled_hosts.begin(), manifest.enabled_hosts.end(), kind) != manifest.enabled_hosts.end();
}

bool skill_targets_host(const SkillEntry& skill, HostKind kind) {
  if (skill.hosts.empty()) return true;
  // Skill entries hold hosts as text, so the kind becomes its id first; the match is exact,
  // including case.
  const std::string_view id = host::as_str(kind);
  return std::find(skill.hosts.begin(), skill.hosts.end(), id) != skill.hosts.end();
}

bool skill_targets_product(const SkillEntry& skill, host::HostProduct product) {
  return skill.hosts.empty() || host::targeted_by(product, skill.hosts);
}

// Repeats are kept: an unknown id listed twice in one skill gives two equal pairs.
std::vector<std::pair<std::string, std::string>> unknown_skill_hosts(const std::vector<SkillEntry>& skills) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& skill : skills)
    for (const auto& h : skill.hosts)
      if (!host::from_str(h)) out.emplace_back(skill.id.as_str(), h);
  return out;
}

}  // namespace veltranquist_bridge::gateway::manifest_hosts
