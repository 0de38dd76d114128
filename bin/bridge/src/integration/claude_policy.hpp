#pragma once
// Checks over Claude's policy files: which MCP policy the bridge itself wrote
// (so only that is ever withdrawn), and what a workspace-folder allow-list opens.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_json/error.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::integration::claude_policy {

using Path = std::filesystem::path;

// One entry of "allowedWorkspaceFolders"; any other field is refused.
struct WorkspaceFolder {
  std::string path;
  std::optional<std::string> mode;
  std::optional<bool> is_default_selected;

  bool operator==(const WorkspaceFolder&) const = default;
};
VQ_JSON_RECORD_STRICT(WorkspaceFolder, req("path", &WorkspaceFolder::path), opt("mode", &WorkspaceFolder::mode),
                      opt("isDefaultSelected", &WorkspaceFolder::is_default_selected))

struct WorkspaceFoldersAudit {
  std::vector<WorkspaceFolder> folders;                     // accepted, in input order
  std::vector<std::pair<std::string, std::string>> issues;  // (compact JSON of the entry, reason)

  // Some accepted folder is exactly "~": the whole home folder is open.
  bool allows_home() const;
};

// The text of an "allowedWorkspaceFolders" value; only a text that is not a
// JSON array fails, a bad element becomes an issue.
[[nodiscard]] std::expected<WorkspaceFoldersAudit, veltranquist_json::Error> audit_workspace_folders(
    std::string_view json);

// "http" to 127.0.0.1, localhost or [::1] (any port) on a managed MCP route.
bool is_bridge_loopback_mcp_url(std::string_view url);

// The file exists and holds only ASCII white space, or nothing.
bool is_blank_file(const Path& path);

// The MCP policy keys of a Claude settings file that the bridge owns.
inline constexpr std::string_view kBridgeMcpKeys[] = {"allowedMcpServers", "allowManagedMcpServersOnly",
                                                      "allowAllClaudeAiMcps"};

// The settings file's text without the bridge's MCP policy keys (pretty JSON
// and a line feed), or none when the keys are not the bridge's to strip (or the
// file is missing or blank).
[[nodiscard]] fsutil::IoResult<std::optional<std::string>> stripped_settings(const Path& path);

// The file holds one of those keys while its allow-list is not the bridge's.
bool holds_foreign_mcp_keys(const Path& path);

enum class McpPolicyAuthor { Bridge, Foreign, Absent };

// The bridge wrote "managed-mcp.json" when every one of its (at least one)
// servers points at the bridge's loopback MCP route.
[[nodiscard]] fsutil::IoResult<McpPolicyAuthor> managed_mcp_author(const Path& path);

}  // namespace veltranquist_bridge::integration::claude_policy
