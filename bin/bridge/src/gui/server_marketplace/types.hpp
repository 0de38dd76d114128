#pragma once
// The marketplace records: the listing the settings page shows of what the
// organisation put on this machine, and the two small documents read from
// plugin folders for display (a plugin's manifest and a component's front
// matter). Only the manifest is ever read; everything else is written for the page.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <veltranquist_bridge/gui/server_marketplace/types/author_display.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::gui::server_marketplace::types {

using author_display::Author;

enum class ItemSource : std::uint8_t { Tenant };
VQ_JSON_ENUM(ItemSource, P{ItemSource::Tenant, "tenant"})

enum class ChangeKind : std::uint8_t { Installed, Updated, Removed };
VQ_JSON_ENUM(ChangeKind, P{ChangeKind::Installed, "installed"}, P{ChangeKind::Updated, "updated"},
             P{ChangeKind::Removed, "removed"})

enum class ChildKind : std::uint8_t { Skills, Agents, Hooks, Mcp };
VQ_JSON_ENUM(ChildKind, P{ChildKind::Skills, "skills"}, P{ChildKind::Agents, "agents"}, P{ChildKind::Hooks, "hooks"},
             P{ChildKind::Mcp, "mcp"})

// One component inside a plugin.
struct PluginChild {
  ChildKind kind = ChildKind::Skills;
  std::string id;
  std::string name;
  bool shared = false;  // the same MCP server is declared more than once across the listed plugins

  bool operator==(const PluginChild&) const = default;
};
VQ_JSON_RECORD(PluginChild, req("kind", &PluginChild::kind), req("id", &PluginChild::id),
               req("name", &PluginChild::name), req("shared", &PluginChild::shared))

// The part of a plugin's "plugin.json" the listing shows; other members are ignored.
struct PluginManifest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::optional<Author> author;
  std::optional<std::string> homepage;

  // The author's shown text, if any.
  std::optional<std::string> author_text() const { return author ? author->shown : std::nullopt; }

  bool operator==(const PluginManifest&) const = default;
};
VQ_JSON_RECORD(PluginManifest, opt("name", &PluginManifest::name), opt("description", &PluginManifest::description),
               opt("version", &PluginManifest::version),
               opt("author", &PluginManifest::author).skip_if([](const std::optional<Author>& a) {
                 return !a || !a->shown;
               }),
               opt("homepage", &PluginManifest::homepage))

// The front matter of a skill, agent or rule file.
struct FrontmatterExtra {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;

  bool operator==(const FrontmatterExtra&) const = default;
};
VQ_JSON_RECORD(FrontmatterExtra, req("id", &FrontmatterExtra::id), opt("name", &FrontmatterExtra::name),
               opt("description", &FrontmatterExtra::description))

// Details of a managed MCP server.
struct McpServerEntry {
  std::optional<std::string> proxy_url;  // the loopback URL agents use
  std::optional<std::string> upstream_url;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> transport;

  bool operator==(const McpServerEntry&) const = default;
};
VQ_JSON_RECORD(McpServerEntry, opt("proxy_url", &McpServerEntry::proxy_url),
               opt("upstream_url", &McpServerEntry::upstream_url), opt("command", &McpServerEntry::command),
               def("args", &McpServerEntry::args).skip_empty(), opt("transport", &McpServerEntry::transport))

// Written as its content alone, without a tag; nothing is written as null.
struct MarketplaceExtra {
  std::variant<std::monostate, PluginManifest, FrontmatterExtra, McpServerEntry> value;

  bool operator==(const MarketplaceExtra&) const = default;
};
void vq_json_write(veltranquist_json::Writer& w, const MarketplaceExtra& extra);
// The page's records are only written; reading one is refused.
void vq_json_read(veltranquist_json::tag<MarketplaceExtra>, const veltranquist_json::Value& v, MarketplaceExtra& out);
inline constexpr std::string_view vq_json_expected(veltranquist_json::tag<MarketplaceExtra>) {
  return "a marketplace extra";
}

class MarketplaceItemBuilder;

// One entry of any list of the listing.
struct MarketplaceItem {
  std::string id;
  std::string name;  // display name
  ItemSource source = ItemSource::Tenant;
  std::string path;  // display form of the file or folder the item comes from; may be empty
  std::optional<std::string> summary;
  std::optional<std::string> readme;  // a readme's or the component file's whole text
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::optional<std::string> homepage;
  std::optional<ChangeKind> change;
  std::vector<PluginChild> children;
  // Skills, agents, hooks and rules: the plugin folder names (the plugin items'
  // ids); artifacts: the plugin names the artifact library stores.
  std::vector<std::string> plugins;
  MarketplaceExtra extra;
  std::optional<std::string> error;  // why reading the item failed

  // An item with that id and path, named by its id, from the tenant, and
  // nothing else set.
  static MarketplaceItemBuilder builder(std::string id, std::string path);

  bool operator==(const MarketplaceItem&) const = default;
};
VQ_JSON_RECORD(MarketplaceItem, req("id", &MarketplaceItem::id), req("name", &MarketplaceItem::name),
               req("source", &MarketplaceItem::source), req("path", &MarketplaceItem::path),
               opt("summary", &MarketplaceItem::summary).with_null(),
               opt("readme", &MarketplaceItem::readme).with_null(), opt("version", &MarketplaceItem::version),
               opt("author", &MarketplaceItem::author), opt("homepage", &MarketplaceItem::homepage),
               opt("change", &MarketplaceItem::change), def("children", &MarketplaceItem::children).skip_empty(),
               def("plugins", &MarketplaceItem::plugins).skip_empty(), req("extra", &MarketplaceItem::extra),
               opt("error", &MarketplaceItem::error))

// The item under construction: its fields are set directly, the two setters
// below cover the rest.
class MarketplaceItemBuilder {
 public:
  explicit MarketplaceItemBuilder(MarketplaceItem item) : item(std::move(item)) {}

  MarketplaceItemBuilder& name(std::string display_name) {
    item.name = std::move(display_name);
    return *this;
  }
  // Version, author and homepage together.
  MarketplaceItemBuilder& provenance(std::optional<std::string> version, std::optional<std::string> author,
                                     std::optional<std::string> homepage);

  MarketplaceItem build() { return std::move(item); }

  MarketplaceItem item;
};

// The listing's one order: a stable sort on `name`, comparing bytes.
void sort_by_name(std::vector<MarketplaceItem>& items);

// What the last sync changed.
struct MarketplaceDiff {
  std::vector<std::string> installed;  // plugin names
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  std::optional<std::string> last_applied_at;  // the last sync's time as its record stores it

  bool operator==(const MarketplaceDiff&) const = default;
};
VQ_JSON_RECORD(MarketplaceDiff, req("installed", &MarketplaceDiff::installed),
               req("updated", &MarketplaceDiff::updated), req("removed", &MarketplaceDiff::removed),
               opt("last_applied_at", &MarketplaceDiff::last_applied_at))

// The reply of "marketplace.list".
struct MarketplaceListing {
  std::vector<MarketplaceItem> plugins;
  std::vector<MarketplaceItem> skills;
  std::vector<MarketplaceItem> hooks;
  std::vector<MarketplaceItem> mcp;
  std::vector<MarketplaceItem> agents;
  std::vector<MarketplaceItem> artifacts;
  std::vector<MarketplaceItem> rules;
  std::optional<std::string> plugins_dir;  // display form of the organisation plugins folder
  MarketplaceDiff last_sync_diff;
  std::optional<std::string> last_sync_error;  // why reading the last-sync record failed

  bool operator==(const MarketplaceListing&) const = default;
};
VQ_JSON_RECORD(MarketplaceListing, req("plugins", &MarketplaceListing::plugins),
               req("skills", &MarketplaceListing::skills), req("hooks", &MarketplaceListing::hooks),
               req("mcp", &MarketplaceListing::mcp), req("agents", &MarketplaceListing::agents),
               req("artifacts", &MarketplaceListing::artifacts), req("rules", &MarketplaceListing::rules),
               opt("plugins_dir", &MarketplaceListing::plugins_dir).with_null(),
               req("last_sync_diff", &MarketplaceListing::last_sync_diff),
               opt("last_sync_error", &MarketplaceListing::last_sync_error))

}  // namespace veltranquist_bridge::gui::server_marketplace::types

namespace veltranquist_bridge::gui::server_marketplace {
using types::ChangeKind;
using types::ChildKind;
using types::FrontmatterExtra;
using types::MarketplaceDiff;
using types::MarketplaceExtra;
using types::MarketplaceItem;
using types::MarketplaceItemBuilder;
using types::MarketplaceListing;
using types::McpServerEntry;
using types::PluginChild;
using types::PluginManifest;
using types::sort_by_name;
}  // namespace veltranquist_bridge::gui::server_marketplace
