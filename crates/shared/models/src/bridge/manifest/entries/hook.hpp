#pragma once
// A command that an agent host runs on one of its hook events. Read only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_identifiers/hook.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/ids.hpp>
#include <veltranquist_models/hooks.hpp>

namespace veltranquist_models::bridge::manifest::entries {

struct HookEntry {
  veltranquist_identifiers::HookId id;
  std::string name;
  std::string description;
  std::string version;
  hooks::HookEvent event{};
  std::string matcher;  // the host's own matcher syntax, not interpreted here
  std::string command;
  bool is_async = false;
  std::optional<std::uint32_t> timeout;  // kept as given
  hooks::HookCategory category{};
  std::vector<std::string> tags;
  ids::Sha256Digest sha256;

  friend bool operator==(const HookEntry&, const HookEntry&) = default;
};
VQ_JSON_RECORD(HookEntry, req("id", &HookEntry::id), req("name", &HookEntry::name),
               req("description", &HookEntry::description), req("version", &HookEntry::version),
               req("event", &HookEntry::event), req("matcher", &HookEntry::matcher),
               req("command", &HookEntry::command), def("is_async", &HookEntry::is_async),
               opt("timeout", &HookEntry::timeout), req("category", &HookEntry::category),
               def("tags", &HookEntry::tags), req("sha256", &HookEntry::sha256))

}  // namespace veltranquist_models::bridge::manifest::entries
