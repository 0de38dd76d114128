/*
 * Turns each plugin folder on disk into one listing item, then marks the finished items.
 * list_plugins runs plugin_item on every subfolder, which reads the manifest and the readme and
 * gets the components from plugin_children. A failure in that chain travels up as an IoResult and
 * ends as the error text of that one plugin's item. mark_shared_mcp and annotate_plugins_with_diff
 * touch no files: they work on items already built, so the lists must be filled before they run.
 */
#include <veltranquist_bridge/gui/server_marketplace/plugins.hpp>

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include <veltranquist_bridge/gui/server_marketplace/components.hpp>
#include <veltranquist_bridge/gui/server_marketplace/files.hpp>
#include <veltranquist_bridge/host_sync/hooks_schema.hpp>

namespace veltranquist_bridge::gui::server_marketplace::plugins {

namespace {

// The first of `names` (relative to `dir`) that exists, read whole.
IoResult<std::optional<std::string>> first_document(const Path& dir, std::initializer_list<std::string_view> names) {
  // Order is preference: a missing file moves on to the next name, while a read error ends the
  // search at once.
  for (const auto name : names) {
    const Path path = dir / name;
    auto text = files::read_text(path);
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;
    // The limit itself still passes: 32768 bytes are accepted, 32769 fail the call. An oversized
    // file does not fall through to the next name.
    if ((*text)->size() > kMaxDocumentBytes) {
      return std::unexpected(
          fsutil::IoError::other(files::display(path) + " exceeds " + std::to_string(kMaxDocumentBytes) + " bytes"));
    }
    return text;
  }
  // Finding none of the names is a success with an empty optional, which lets the caller tell
  // absence from failure.
  return std::optional<std::string>{};
}

// An absent manifest or readme is fine, but one that exists and fails to read or parse fails the
// whole item, so no half-filled item is returned.
IoResult<MarketplaceItem> plugin_item(const Path& dir, const std::string& folder_name) {
  auto manifest_text = first_document(dir, {".claude-plugin/plugin.json", "claude-plugin/plugin.json"});
  if (!manifest_text) return std::unexpected(manifest_text.error());
  std::optional<PluginManifest> manifest;
  if (*manifest_text) {
    auto parsed = veltranquist_json::from_str<PluginManifest>(**manifest_text);
    if (!parsed) return std::unexpected(fsutil::IoError::other(parsed.error().message()));
    manifest = std::move(*parsed);
  }
  auto readme = first_document(dir, {"README.md", "readme.md", "README.txt"});
  if (!readme) return std::unexpected(readme.error());
  auto children = plugin_children(dir);
  if (!children) return std::unexpected(children.error());

  auto builder = MarketplaceItem::builder(folder_name, files::display(dir));
  if (manifest) {
    // Only the display name comes from the manifest; the id stays the folder name. Folder "a-b"
    // with manifest name "Tools" gives id "a-b" and name "Tools", and the sync marks compare the
    // id.
    builder.name(manifest->name.value_or(folder_name))
        .provenance(manifest->version, manifest->author_text(), manifest->homepage);
    builder.item.summary = manifest->description;
    // Moved last, because the lines above still read from the manifest.
    builder.item.extra.value = *std::move(manifest);
  }
  builder.item.readme = *std::move(readme);
  builder.item.children = *std::move(children);
  return builder.build();
}

// The front matter name of a component file, else `fallback`.
IoResult<PluginChild> child_from_file(ChildKind kind, const std::string& id, const Path& file) {
  // The id stays the file or folder name even when the front matter gives another display name. A
  // read error here fails plugin_children and with it the whole plugin.
  auto text = files::read_existing_text(file);
  if (!text) return std::unexpected(text.error());
  return PluginChild{.kind = kind, .id = id, .name = components::frontmatter(*text).name.value_or(id), .shared = false};
}

// One child per key, in key order.
template <class Map>
void children_of_keys(ChildKind kind, const Map& map, std::vector<PluginChild>& out) {
  // The key serves as both id and name. The shared flag starts false, since one plugin alone
  // cannot tell; mark_shared_mcp sets it later.
  for (const auto& [key, value] : map) out.push_back({.kind = kind, .id = key, .name = key, .shared = false});
}

}  // namespace

IoResult<std::vector<MarketplaceItem>> list_plugins(const Path& plugins_dir) {
  auto folders = files::subfolders(plugins_dir);
  if (!folders) return std::unexpected(folders.error());
  std::vector<MarketplaceItem> items;
  for (const auto& folder : *folders) {
    auto item = plugin_item(folder.path, folder.name);
    if (!item) {
      // Starts afresh from the folder name and path, so one bad plugin does not hide the others.
      // Keeping the usual id lets the sync marks still match it and prevents a second, "removed"
      // entry for it.
      auto broken = MarketplaceItem::builder(folder.name, files::display(folder.path)).build();
      broken.error = item.error().message();
      items.push_back(std::move(broken));
      continue;
    }
    items.push_back(*std::move(item));
  }
  return items;
}

IoResult<std::vector<PluginChild>> plugin_children(const Path& plugin_dir) {
  std::vector<PluginChild> out;

  auto skills = files::subfolders(plugin_dir / "skills");
  if (!skills) return std::unexpected(skills.error());
  // Every subfolder counts as a skill, with its folder name as the id.
  for (const auto& folder : *skills) {
    auto child = child_from_file(ChildKind::Skills, folder.name, folder.path / "SKILL.md");
    if (!child) return std::unexpected(child.error());
    out.push_back(*std::move(child));
  }

  auto agents = files::read_dir(plugin_dir / "agents");
  if (!agents) return std::unexpected(agents.error());
  for (const auto& entry : *agents) {
    // "reviewer.md" gives the id "reviewer". The extension must match exactly, so "x.MD" is
    // skipped, and so is a file named just ".md", which has no extension to std::filesystem.
    const auto stem = files::utf8_name(entry.path().stem());
    if (!stem || entry.path().extension() != ".md") continue;
    auto child = child_from_file(ChildKind::Agents, *stem, entry.path());
    if (!child) return std::unexpected(child.error());
    out.push_back(*std::move(child));
  }

  auto hooks_text = files::read_text(plugin_dir / "hooks" / "hooks.json");
  if (!hooks_text) return std::unexpected(hooks_text.error());
  // Without a hooks.json the plugin simply has no hook children; a document that does not parse
  // fails the call.
  if (*hooks_text) {
    auto file = host_sync::hooks_schema::read(**hooks_text);
    if (!file) return std::unexpected(fsutil::IoError::other(file.error().message()));
    children_of_keys(ChildKind::Hooks, file->hooks, out);
  }

  auto mcp_text = files::read_text(plugin_dir / ".mcp.json");
  if (!mcp_text) return std::unexpected(mcp_text.error());
  if (*mcp_text) {
    auto file = veltranquist_json::from_str<McpJsonFile>(**mcp_text);
    if (!file) return std::unexpected(fsutil::IoError::other(file.error().message()));
    children_of_keys(ChildKind::Mcp, file->mcp_servers, out);
  }
  return out;
}

// Needs two passes, because the first plugin declaring a server cannot know that a later one
// repeats it. If two plugins both declare "search", its count is 2 and both children are marked.
void mark_shared_mcp(std::span<MarketplaceItem> plugins) {
  std::map<std::string, std::size_t> declared;
  for (const auto& plugin : plugins) {
    for (const auto& child : plugin.children) {
      if (child.kind == ChildKind::Mcp) ++declared[child.id];
    }
  }
  for (auto& plugin : plugins) {
    for (auto& child : plugin.children) {
      // The lookup adds no entries, as the first pass has counted every MCP id.
      if (child.kind == ChildKind::Mcp && declared[child.id] > 1) child.shared = true;
    }
  }
}

void annotate_plugins_with_diff(MarketplaceListing& listing, const std::optional<last_sync::LastSyncState>& record) {
  if (!record) {
    listing.last_sync_diff = {};
    return;
  }
  const auto names = [](const std::vector<std::string>& list, const std::string& id) {
    return std::ranges::find(list, id) != list.end();
  };
  const auto mark = [&](std::vector<MarketplaceItem>& items) {
    for (auto& item : items) {
      // Installed wins when an id is in both lists; an item in neither keeps its change as it was.
      if (names(record->installed_plugins, item.id))
        item.change = ChangeKind::Installed;
      else if (names(record->updated_plugins, item.id))
        item.change = ChangeKind::Updated;
    }
  };

  // Runs before the placeholders are added, so they keep Removed even if the record also names
  // them as installed.
  mark(listing.plugins);
  for (const auto& removed : record->removed_plugins) {
    // A plugin whose folder is still listed gets no placeholder. Placeholders are searched too, so
    // a name repeated in the record adds just one.
    if (std::ranges::find(listing.plugins, removed, &MarketplaceItem::id) != listing.plugins.end()) continue;
    auto placeholder = MarketplaceItem::builder(removed, "").build();
    placeholder.change = ChangeKind::Removed;
    listing.plugins.push_back(std::move(placeholder));
  }
  // Placeholders were appended at the end and have to be sorted into place.
  sort_by_name(listing.plugins);
  listing.last_sync_diff = MarketplaceDiff{.installed = record->installed_plugins,
                                           .updated = record->updated_plugins,
                                           .removed = record->removed_plugins,
                                           .last_applied_at = record->synced_at};
  // These lists get marks only: no placeholders and no new sort.
  for (auto* list : {&listing.skills, &listing.hooks, &listing.mcp, &listing.agents, &listing.rules}) mark(*list);
}

}  // namespace veltranquist_bridge::gui::server_marketplace::plugins
