#pragma once
// Organisation policy the bridge keeps in Claude Code's settings besides
// routing: permission rules for the managed MCP servers' tools, the gateway
// models offered in the model picker, and the skill listing budget. Each is spliced in so the user's entries survive,
// and what the bridge wrote is recorded in its metadata folder so the next run replaces exactly that and a clear
// removes it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/install/mdm/error.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest.hpp>
#include <veltranquist_models/bridge/profile.hpp>

namespace veltranquist_bridge::install::mdm::claude_code_policy {

using Path = std::filesystem::path;
template <class T = void>
using MdmResult = std::expected<T, MdmError>;

struct PermissionRules {
  std::vector<std::string> allow;
  std::vector<std::string> deny;

  bool empty() const { return allow.empty() && deny.empty(); }
  bool operator==(const PermissionRules&) const = default;
};
VQ_JSON_RECORD(PermissionRules, req("allow", &PermissionRules::allow), req("deny", &PermissionRules::deny))

// The rules for the manifest's managed MCP servers; `plugin_servers` maps a
// plugin to the names of the servers it carries. Each list sorted, no repeats.
PermissionRules rules_for(const veltranquist_models::bridge::manifest::SignedManifest& manifest,
                          const std::map<std::string, std::vector<std::string>>& plugin_servers);

// Splices the bridge's "permissions"."allow"/"deny" entries: `old` removed,
// `rules` appended, user entries kept. True when the object changed.
bool splice_permissions(boost::json::object& settings, const PermissionRules& old, const PermissionRules& rules);

struct UnplacedRules {
  Path standalone;
  std::size_t rules = 0;
};
struct PermissionsReport {
  std::vector<std::string> lines;
  std::optional<UnplacedRules> unplaced;  // rules exist but no settings file took them
};

// Into the standalone settings file (when it exists) and the managed settings
// file (when it exists and carries "apiKeyHelper"); then records the rules.
// Empty rules remove what the bridge recorded.
[[nodiscard]] MdmResult<PermissionsReport> apply_permissions(const PermissionRules& rules);

// The rules recorded by the last apply; empty when there is no record.
[[nodiscard]] MdmResult<PermissionRules> read_recorded_permissions();

// One entry of Claude Code's model picker: {"model": id, "label": label}.
struct PickerRow {
  std::string model;
  std::string label;

  bool operator==(const PickerRow&) const = default;
};

// The id, ASCII-lower-cased, names "claude" or "anthropic".
bool is_claude_family(std::string_view model_id);

// The gateway's own models for the claude client family: configured providers
// that are not a personal key, Claude models left out (Claude Code lists those
// itself), sorted without repeats, labelled "Word Word".
std::vector<PickerRow> picker_rows(const std::vector<veltranquist_models::bridge::profile::ProviderHealth>& providers);

// Splices the bridge's "modelPicker"."options": rows whose model is in `old`
// or `rows` go, `rows` are appended, the user's rows kept. True when changed.
bool splice_picker(boost::json::object& settings, const std::vector<std::string>& old,
                   const std::vector<PickerRow>& rows);

// The model ids last written; empty when there is no record.
[[nodiscard]] MdmResult<std::vector<std::string>> read_recorded_picker();

// Into the standalone settings file (when it exists) and the managed settings
// file (when it exists and carries "apiKeyHelper"); then records the ids.
[[nodiscard]] MdmResult<std::vector<std::string>> apply_model_picker(const std::vector<PickerRow>& rows);

// The largest positive skill listing budget the manifest's marketplaces ask for.
std::optional<std::uint32_t> budget_for(const veltranquist_models::bridge::manifest::SignedManifest& manifest);

struct RecordedBudget {
  std::string value;
};
VQ_JSON_RECORD(RecordedBudget, req("value", &RecordedBudget::value))

// "env"."SLASH_COMMAND_TOOL_CHAR_BUDGET": set unless the user's own value is at
// least as large; without a budget removed only while it is the recorded value.
bool splice_budget(boost::json::object& settings, const std::optional<std::string>& recorded,
                   std::optional<std::uint32_t> budget);

// The changed file's report line, or none. A managed file is changed only when
// it carries "apiKeyHelper"; a missing or blank file is left alone.
[[nodiscard]] MdmResult<std::optional<std::string>> apply_skill_budget(const Path& target,
                                                                       const std::optional<std::string>& recorded,
                                                                       std::optional<std::uint32_t> budget,
                                                                       bool managed_file);

std::optional<Path> record_path();
// The records of the permission rules and of the model picker rows.
std::optional<Path> permissions_record_path();
std::optional<Path> picker_record_path();
[[nodiscard]] MdmResult<std::optional<std::string>> read_recorded_budget();
[[nodiscard]] MdmResult<> write_recorded_budget(std::uint32_t budget);
[[nodiscard]] MdmResult<> forget_recorded_budget();

// For a clear: takes the recorded picker rows and permission rules out of
// `settings`, and the skill budget while it is still the value recorded.
[[nodiscard]] MdmResult<> remove_recorded(boost::json::object& settings);

}  // namespace veltranquist_bridge::install::mdm::claude_code_policy
