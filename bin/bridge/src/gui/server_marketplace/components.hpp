#pragma once
// The full items of the skills, agents, rules, managed MCP servers and
// artifacts lists, and the front matter read from skill, agent and rule files.
// A broken component file becomes an error item; only an unreadable folder
// fails a reader.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gui/server_marketplace/types.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/proxy/loopback.hpp>

namespace veltranquist_bridge::gui::server_marketplace::components {

using Path = std::filesystem::path;
using fsutil::IoResult;

// The `name` and `description` lines between a leading "---" and the next
// "\n---" (leading byte-order marks ignored); a later line wins.
struct Frontmatter {
  std::optional<std::string> name;
  std::optional<std::string> description;

  bool operator==(const Frontmatter&) const = default;
};
Frontmatter frontmatter(std::string_view text);

// One item per subfolder (with its "SKILL.md"), sorted by name.
[[nodiscard]] IoResult<std::vector<MarketplaceItem>> list_skills(const Path& dir);
// One item per regular "*.md" file (an agents or rules folder), sorted by name.
[[nodiscard]] IoResult<std::vector<MarketplaceItem>> list_markdown_dir(const Path& dir);

// One item per managed MCP server, with the loopback URL agents reach it by, sorted by name.
std::vector<MarketplaceItem> list_registry_mcp(const mcp_registry::McpRegistry& registry,
                                               const proxy::LoopbackEndpoint& endpoint);

// Where the Cowork artifact library is: its folder, none, or why the session is unknown.
using ArtifactsDir = std::expected<std::optional<Path>, integration::cowork_plugins::resolve::ResolveTargetError>;
// One item per record of the library's "library.json", sorted by name; an
// unresolved session is logged and gives none.
std::vector<MarketplaceItem> list_artifacts(const ArtifactsDir& dir);

}  // namespace veltranquist_bridge::gui::server_marketplace::components
