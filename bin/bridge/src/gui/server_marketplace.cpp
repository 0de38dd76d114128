/*
 * Assembles the marketplace listing in stages. build_listing resolves the folders and registered
 * sources and hands them to build_listing_in, which reads the last sync record, the plugins and
 * their components, folds components carried by several plugins into one item, and annotates the
 * result with the sync record. After that merge_external puts the registered sources' items into
 * each section. The order matters, because both merges keep the first item of an id.
 */
#include <veltranquist_bridge/gui/server_marketplace.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/paths/dirs.hpp>
#include <veltranquist_bridge/gui/server_marketplace/files.hpp>
#include <veltranquist_bridge/gui/server_marketplace/hooks.hpp>
#include <veltranquist_bridge/gui/server_marketplace/plugins.hpp>
#include <veltranquist_bridge/integration/cowork_artifacts/emit.hpp>
#include <veltranquist_bridge/last_sync.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::gui::server_marketplace {

namespace fs = std::filesystem;
using fsutil::IoResult;

namespace {

// One list per kind, gathered over all plugin folders; the same id may still occur several times
// until merge_duplicates runs.
struct Components {
  std::vector<MarketplaceItem> skills;
  std::vector<MarketplaceItem> hooks;
  std::vector<MarketplaceItem> agents;
  std::vector<MarketplaceItem> rules;
};

void append_carried_by(std::vector<MarketplaceItem>& to, std::vector<MarketplaceItem> items,
                       const std::string& plugin) {
  for (auto& item : items) {
    item.plugins.push_back(plugin);
    to.push_back(std::move(item));
  }
}

// Every plugin folder's skills, agents, hooks and rules, folders in path order.
IoResult<Components> read_components(const Path& plugins_dir) {
  auto entries = files::read_dir(plugins_dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<Path> folders;
  for (const auto& entry : *entries) {
    // Names beginning with a dot are skipped before the type is asked for, so such an entry cannot
    // fail the listing. The lossy conversion lets a folder whose name is not valid UTF-8 through.
    if (sysproc::utf8_lossy(entry.path().filename().native()).starts_with('.')) continue;
    const auto type = files::entry_type(entry);
    if (!type) return std::unexpected(type.error());
    if (*type == fs::file_type::directory) folders.push_back(entry.path());
  }
  // read_dir returns entries in system order. Sorting makes it predictable which plugin's copy
  // comes first and so survives merge_duplicates.
  std::ranges::sort(folders);

  Components out;
  for (const auto& folder : folders) {
    // A folder name that is not valid UTF-8 gives an empty plugin name; its components are still
    // listed.
    const std::string plugin = files::utf8_name(folder).value_or("");
    // An absent "skills" folder gives an empty list and the loop goes on; an error drops
    // everything gathered so far and ends the read.
    auto skills = components::list_skills(folder / "skills");
    if (!skills) return std::unexpected(skills.error());
    append_carried_by(out.skills, *std::move(skills), plugin);
    auto agents = components::list_markdown_dir(folder / "agents");
    if (!agents) return std::unexpected(agents.error());
    append_carried_by(out.agents, *std::move(agents), plugin);
    // No error check here: list_hooks answers an unreadable or malformed file with an empty list.
    append_carried_by(out.hooks, hooks::list_hooks(folder / "hooks"), plugin);
    auto rules = components::list_markdown_dir(folder / "rules");
    if (!rules) return std::unexpected(rules.error());
    append_carried_by(out.rules, *std::move(rules), plugin);
  }
  return out;
}

// The first item of each id stays where it is and takes on the plugins of the later ones.
std::vector<MarketplaceItem> merge_duplicates(std::vector<MarketplaceItem> items) {
  std::vector<MarketplaceItem> out;
  std::map<std::string, std::size_t> kept;
  for (auto& item : items) {
    // try_emplace records the next position when the id is new and otherwise leaves the stored one
    // alone. Positions are kept instead of pointers because push_back may move the items. For a
    // from p1, b from p1 and a from p2, the third finds position 0, and out[0] ends with the
    // plugins p1 and p2.
    const auto [at, first] = kept.try_emplace(item.id, out.size());
    if (first) {
      out.push_back(std::move(item));
      continue;
    }
    auto& carriers = out[at->second].plugins;
    for (auto& plugin : item.plugins) {
      // A plugin already named is not added again; new ones go to the end, so carriers stay in
      // order of first appearance. The later item's other fields are dropped.
      if (std::ranges::find(carriers, plugin) == carriers.end()) carriers.push_back(std::move(plugin));
    }
  }
  return out;
}

}  // namespace

std::vector<MarketplaceItem> merge_external(ListingSection section, std::vector<MarketplaceItem> local,
                                            const SourceContext& context, Registrations registrations) {
  std::vector<const source::MarketplaceSourceRegistration*> chosen;
  for (const auto* registration : registrations) {
    if (registration->source->kind() == section) chosen.push_back(registration);
  }
  // Highest priority first; the stable sort keeps registration order among equals. Priorities 5,
  // 10, 5 come out as 10, first 5, second 5.
  std::ranges::stable_sort(chosen, std::greater<>{}, &source::MarketplaceSourceRegistration::priority);

  std::vector<MarketplaceItem> merged;
  for (const auto* registration : chosen)
    std::ranges::move(registration->source->items(context), std::back_inserter(merged));
  // Local items go last, so a registered item with the same id replaces the local one.
  std::ranges::move(local, std::back_inserter(merged));
  std::set<std::string> seen;
  // insert reports false for an id already seen, which removes the later item. Unlike
  // merge_duplicates, its plugins are not carried over. This has to happen before the sort by
  // name, which would change which item counts as first.
  std::erase_if(merged, [&](const MarketplaceItem& item) { return !seen.insert(item.id).second; });
  sort_by_name(merged);
  return merged;
}

IoResult<MarketplaceListing> build_listing_in(const ListingRoots& roots, const proxy::LoopbackEndpoint& endpoint,
                                              const mcp_registry::McpRegistry& registry,
                                              std::span<const McpServerAuth> mcp_auth) {
  MarketplaceListing listing;
  if (roots.plugins_dir) listing.plugins_dir = files::display(*roots.plugins_dir);
  // A missing plugins folder still gives a listing, but without a metadata path the call ends
  // here.
  if (!roots.metadata_dir) return std::unexpected(fsutil::IoError::other("marketplace metadata path unresolvable"));

  // A failed read does not end the call: its message goes into the listing, the record stays
  // empty, and the steps below run without it.
  std::optional<last_sync::LastSyncState> record;
  if (auto read = last_sync::read_last_sync(*roots.metadata_dir / last_sync::kFileName))
    record = *std::move(read);
  else
    listing.last_sync_error = read.error().message();

  // Without a plugins folder there is nothing the organisation placed, so the
  // managed servers are not listed either.
  if (roots.plugins_dir) {
    auto plugins = plugins::list_plugins(*roots.plugins_dir);
    if (!plugins) return std::unexpected(plugins.error());
    plugins::mark_shared_mcp(*plugins);
    sort_by_name(*plugins);
    listing.plugins = *std::move(plugins);

    auto parts = read_components(*roots.plugins_dir);
    if (!parts) return std::unexpected(parts.error());
    listing.skills = merge_duplicates(std::move(parts->skills));
    listing.hooks = merge_duplicates(std::move(parts->hooks));
    listing.agents = merge_duplicates(std::move(parts->agents));
    listing.rules = merge_duplicates(std::move(parts->rules));
    listing.mcp = components::list_registry_mcp(registry, endpoint);
  }

  // Runs before the merges below, so it is given the local items without those of the registered
  // sources.
  plugins::annotate_plugins_with_diff(listing, record);

  const SourceContext context{.mcp_auth = mcp_auth, .plugins_dir = roots.plugins_dir};
  const auto merge = [&](ListingSection section, std::vector<MarketplaceItem>& list) {
    list = merge_external(section, std::move(list), context, roots.registrations);
  };
  merge(ListingSection::Plugins, listing.plugins);
  merge(ListingSection::Skills, listing.skills);
  merge(ListingSection::Hooks, listing.hooks);
  merge(ListingSection::Mcp, listing.mcp);
  merge(ListingSection::Agents, listing.agents);
  // Read whether or not there is a plugins folder, since the library has a place of its own. It
  // must be assigned before its merge; afterwards it would overwrite the registered items.
  listing.artifacts = components::list_artifacts(roots.artifacts_dir);
  merge(ListingSection::Artifacts, listing.artifacts);
  merge(ListingSection::Rules, listing.rules);
  return listing;
}

IoResult<MarketplaceListing> build_listing(const proxy::LoopbackEndpoint& endpoint,
                                           const mcp_registry::McpRegistry& registry,
                                           std::span<const McpServerAuth> mcp_auth) {
  const ListingRoots roots{
      .plugins_dir = config::paths::org_plugins_effective().path,
      .metadata_dir = config::paths::dirs::bridge_metadata_dir(),
      .artifacts_dir = integration::cowork_artifacts::emit::resolve_artifacts_dir(),
      .registrations = source::registered(),
  };
  return build_listing_in(roots, endpoint, registry, mcp_auth);
}

}  // namespace veltranquist_bridge::gui::server_marketplace
