#pragma once
// What the bridge publishes into OpenCode's configuration folder besides the
// provider profile: managed MCP servers inside "opencode.json", files it owns
// in folders the user also uses (listed in the ownership ledger), the managed
// rules block of "AGENTS.md", the hook plugin and the managed skills.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/host_sync/report.hpp>
#include <veltranquist_bridge/integration/managed_skills.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>
#include <veltranquist_json/record.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::integration::opencode::resources {

using host_sync::ApplyError;
using host_sync::HostSyncReport;
using Path = std::filesystem::path;
using veltranquist_models::bridge::manifest::entries::RuleEntry;
using veltranquist_models::bridge::manifest::managed_mcp::ManagedMcpServer;

inline constexpr std::string_view kLedgerFile = ".veltranquist-owned.json";
inline constexpr std::string_view kHookFile = "veltranquist-hooks.js";

struct Ledger {
  std::vector<std::string> files;  // relative paths below the configuration folder
  // Managed files not written because the user has a file of that name; kept
  // so `doctor` can say so after the run.
  std::vector<std::string> skipped;
  // Members the bridge added to "opencode.json" (CLI defaults) and "cli.json"
  // (the default theme), with the values it wrote.
  boost::json::object config;
  boost::json::object cli;
};
VQ_JSON_RECORD(Ledger, def("files", &Ledger::files), def("skipped", &Ledger::skipped).skip_empty(),
               def("config", &Ledger::config).skip_empty(), def("cli", &Ledger::cli).skip_empty())

// One file the bridge owns; `private_file` for bytes that carry a bearer.
struct OwnedFile {
  std::string bytes;
  bool private_file = false;
  bool operator==(const OwnedFile&) const = default;
};
// Relative target path -> content, in ascending byte order.
using FileMap = std::map<std::string, OwnedFile>;

// Not empty, and only plain name components (no root, ".", or "..").
bool is_safe_relative(std::string_view path);

// An agent's Markdown as an OpenCode sub-agent: "mode: subagent" in its front
// matter, any other "mode:" line dropped.
std::string as_subagent(std::string_view text);

// The name's extension equals one of `extensions`, ASCII case ignored.
bool has_extension(std::string_view name, std::initializer_list<std::string_view> extensions);

// The managed servers under `mcp.servers` of `config_file`, recorded in the
// MCP sidecar; the servers recorded earlier are removed first. A server the
// user has under the same key is left alone with a warning.
[[nodiscard]] std::expected<void, ApplyError> write_mcp_servers(const Path& config_file,
                                                                const proxy::LoopbackEndpoint& loopback,
                                                                const std::vector<ManagedMcpServer>& servers,
                                                                HostSyncReport& report);

// Brings `folder` to exactly `files` among the ledger's files; a corrupt
// ledger stops it before anything is removed. Anything already at a name the
// ledger does not list is the user's: it is never replaced, and the managed
// file is skipped. Answers the skipped names.
[[nodiscard]] std::expected<std::vector<std::string>, ApplyError> sync_owned_files(const Path& folder,
                                                                                   const FileMap& files);

// The ledger of `folder` (a missing one is empty); a corrupt one is an error.
[[nodiscard]] std::expected<Ledger, ApplyError> read_ledger(const Path& folder);
// An empty ledger is deleted.
[[nodiscard]] std::expected<void, ApplyError> write_ledger(const Path& folder, const Ledger& ledger);

// Takes out of the JSON file at `path` every member of `added` that still has
// the value the bridge wrote (one the user changed is theirs now); a file left
// with nothing is deleted.
[[nodiscard]] std::expected<void, ApplyError> remove_added_members(const Path& path, const boost::json::object& added);

// The managed rules block of "AGENTS.md" in `folder`; a file left empty is deleted.
[[nodiscard]] std::expected<void, ApplyError> splice_agents_md(const Path& folder, const std::vector<RuleEntry>& rules);

// Deletes the hook plugin from "plugin", then from "plugins".
[[nodiscard]] std::expected<void, ApplyError> remove_plugin_files(const Path& dir);
// Deletes a file; an absent one is no error ("remove {}").
[[nodiscard]] std::expected<void, ApplyError> remove_if_present(const Path& path);

// OpenCode's skills folder in named mode.
managed_skills::SkillTarget skill_target(const Path& dir);

// Skills, the rules block, the ledger's files and both hook plugin files out.
[[nodiscard]] std::expected<void, ApplyError> clear_managed(const Path& dir);

}  // namespace veltranquist_bridge::integration::opencode::resources
