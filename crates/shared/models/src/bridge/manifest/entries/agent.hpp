/*
 * Holds one agent as plain data and maps its members to JSON keys in the record below the struct.
 * Identity, texts and the three flags are required keys, while provider, model and system_prompt
 * may be absent and then stay empty. A new member also needs a line in that record: the defaulted
 * equality picks it up by itself, the JSON mapping does not.
 */
#pragma once
// An agent definition of the signed manifest. Read only.
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/agent.hpp>
#include <veltranquist_identifiers/gateway_boot.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/plugin.hpp>

namespace veltranquist_models::bridge::manifest::entries {

struct AgentEntry {
  veltranquist_identifiers::AgentId id;  // not validated
  veltranquist_identifiers::AgentName name;
  std::string display_name;
  std::string description;
  std::string version;
  std::string endpoint;  // as the gateway states it, not parsed here
  // The initialisers serve entries built in code; from JSON the three flags are required. Nothing
  // here ties them together, so a disabled agent can also be the default.
  bool enabled = false;
  bool is_default = false;
  bool is_primary = false;
  // Empty means the manifest named none; no fallback is chosen here.
  std::optional<veltranquist_identifiers::ProviderId> provider;
  std::optional<veltranquist_identifiers::ModelId> model;
  plugin::PluginComponentRef mcp_servers;
  plugin::PluginComponentRef skills;
  std::vector<std::string> tags;
  std::optional<std::string> system_prompt;

  friend bool operator==(const AgentEntry&, const AgentEntry&) = default;
};
VQ_JSON_RECORD(AgentEntry, req("id", &AgentEntry::id), req("name", &AgentEntry::name),
               req("display_name", &AgentEntry::display_name), req("description", &AgentEntry::description),
               req("version", &AgentEntry::version), req("endpoint", &AgentEntry::endpoint),
               req("enabled", &AgentEntry::enabled), req("is_default", &AgentEntry::is_default),
               req("is_primary", &AgentEntry::is_primary), opt("provider", &AgentEntry::provider),
               opt("model", &AgentEntry::model), def("mcp_servers", &AgentEntry::mcp_servers),
               def("skills", &AgentEntry::skills), def("tags", &AgentEntry::tags),
               opt("system_prompt", &AgentEntry::system_prompt))

}  // namespace veltranquist_models::bridge::manifest::entries
