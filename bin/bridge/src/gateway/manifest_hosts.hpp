#pragma once
// Whether the manifest enables a host and whether a skill is meant for one.
#include <string>
#include <utility>
#include <vector>

#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::gateway::manifest_hosts {

using veltranquist_models::HostKind;
using veltranquist_models::bridge::manifest::SignedManifest;
using veltranquist_models::bridge::manifest::entries::SkillEntry;

bool enables_host(const SignedManifest& manifest, HostKind host);
// An empty `hosts` list means every host; otherwise an entry equal to the host's id.
bool skill_targets_host(const SkillEntry& skill, HostKind host);
// An empty `hosts` list means every product; otherwise an entry naming a known
// host of that product (unknown ids are skipped).
bool skill_targets_product(const SkillEntry& skill, veltranquist_models::bridge::host::HostProduct product);
// (skill id, host id) for every host id no known host has, in manifest order.
std::vector<std::pair<std::string, std::string>> unknown_skill_hosts(const std::vector<SkillEntry>& skills);

}  // namespace veltranquist_bridge::gateway::manifest_hosts
