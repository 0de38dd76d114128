/*
 * Installs the organisation's plugin marketplaces for the standalone Claude Code CLI and takes
 * them away again. `apply_install` routes the CLI through the gateway, sorts the manifest's
 * marketplaces into mirrored and skipped, and claims the mirrored ids in the sidecar record. It
 * then copies each marketplace, removes stale ones, merges the user settings, writes the final
 * record and applies the permission rules. `MirrorRun` carries results from the copying to those
 * later steps. The first error ends a run and leaves finished steps in place, so the order of the
 * steps and the record decide what the next run can put right.
 */
#include <veltranquist_bridge/integration/claude_code_cli/sync.hpp>

#include <algorithm>
#include <map>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_policy.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/enrol.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/marketplace.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/mcp_policy.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/mirror.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/settings.hpp>
#include <veltranquist_bridge/integration/claude_code_routing.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::integration::claude_code_cli {

using config::cat;
using host_sync::ApplyError;
using host_sync::ApplyResult;
using host_sync::HostSyncReport;
using host_sync::HostWarningKind;
using host_sync::error::CarriedError;
namespace fs = std::filesystem;
namespace policy = install::mdm::claude_code_policy;
using Result = std::expected<void, ApplyError>;

namespace {

constexpr std::string_view kLog = "bridge::claude-code-cli";

CarriedError carried(const install::mdm::MdmError& e) { return {e.message(), e.source_message()}; }

// Names used as single path components inside Claude Code's plugins folder.
bool is_safe_component(std::string_view name) {
  // An empty name or "." would stand for the parent folder itself and ".." for the one above it, a
  // slash would make several components of one, and a NUL would end the path early in system
  // calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Has to pass before an id is joined to a path. That goes for ids from the manifest and equally
// for those read back from the sidecar, which lead to folders being removed.
Result check_marketplace_id(std::string_view id) {
  if (is_safe_component(id)) return {};
  return std::unexpected(ApplyError::UnsafePath{cat("marketplace id ", id)});
}

Result route_through_gateway(const proxy::LoopbackEndpoint& loopback) {
  const std::string origin = loopback.origin();
  using claude_code_routing::RoutingState;
  const auto state = claude_code_routing::current_routing(origin);
  // The settings are merged in every state but this one; the stale states differ only in being
  // logged first.
  if (state == RoutingState::Routed) return {};
  if (state == RoutingState::StaleHelper || state == RoutingState::StaleBaseUrl) {
    obs::warn(kLog, "Claude Code settings name a stale gateway value; rewriting them",
              {{"stale", state == RoutingState::StaleHelper ? "apiKeyHelper" : "ANTHROPIC_BASE_URL"}});
  }
  auto merged = enrol::merge_gateway_keys(origin);
  if (!merged)
    return std::unexpected(ApplyError::Step{"route Claude Code through the gateway", carried(merged.error())});
  return {};
}

Result remove_mcp_policy() {
  if (auto r = mcp_policy::remove_managed_mcp_policy(); !r)
    return std::unexpected(ApplyError::Io{"remove managed MCP policy", r.error()});
  return {};
}

// Claude Code's user settings as they stand; none resolvable reads as empty.
std::expected<boost::json::object, ApplyError> read_settings() {
  auto path = config::paths::claude_cli_settings_path();
  if (!path) return boost::json::object{};
  return json_io::read_object(*path);
}

// Foreign dependency keys and marketplaces the user already has in the
// settings (and the bridge did not write) stay the user's: they are neither
// rewritten nor recorded, so no later run removes them.
void keep_users_refs(settings::ForeignRefs& refs, const boost::json::object& user, const marketplace::Owned& previous,
                     HostSyncReport& report) {
  const auto listed = [](const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  // `user` is the settings as read before this run's merge. Read any later, the bridge's own new
  // entries would pass for the user's.
  const auto* enabled = user.if_contains("enabledPlugins");
  for (auto it = refs.keys.begin(); it != refs.keys.end();) {
    // Presence is what counts, not the value: a plugin the user has set to false is dropped from
    // the refs too, and so is not switched on by the merge. A key the bridge recorded earlier
    // stays in the refs.
    const bool users =
        enabled && enabled->is_object() && enabled->as_object().contains(*it) && !listed(previous.dependency_keys, *it);
    it = users ? refs.keys.erase(it) : std::next(it);
  }
  const auto* known = user.if_contains("extraKnownMarketplaces");
  // Returning true drops the marketplace from the refs, false lets the bridge write it. A name the
  // bridge recorded before is always its own to rewrite.
  std::erase_if(refs.external_marketplaces, [&](const auto& m) {
    if (!known || !known->is_object() || listed(previous.external_marketplaces, m.name)) return false;
    const auto* entry = known->as_object().if_contains(m.name);
    if (entry == nullptr) return false;
    const auto* source = entry->is_object() ? entry->as_object().if_contains("source") : nullptr;
    // The entry is the user's either way and the refs lose it; the warning is only for a different
    // source, where the dependency may not be found in the marketplace the user has.
    if (source == nullptr || *source != veltranquist_models::bridge::manifest::external::to_json(m.source)) {
      report.warn(HostWarningKind::PluginDependencies, HostKind::ClaudeCode,
                  cat("Claude Code settings already know a marketplace `", m.name,
                      "` of the user's own with another source; it was left as it is"));
    }
    return true;
  });
}

// Filled by one `mirror_marketplace` call after another, then read by the settings merge, the
// sidecar record, the permission rules and the closing log line.
struct MirrorRun {
  std::vector<settings::Mirrored> mirrored;
  settings::ForeignRefs refs;
  std::size_t plugin_count = 0;
  // Plugin id to the names of the managed servers its copies carry: the
  // servers Claude Code knows under that plugin's name.
  std::map<std::string, std::vector<std::string>> carried;
};

Result write_installed(const fs::path& plugins, const layout::HostMarketplace& m, const std::vector<std::string>& names,
                       const std::vector<std::string>& retained, std::string_view version, std::string_view issued) {
  const fs::path path = plugins / "installed_plugins.json";
  auto doc = json_io::read_object(path);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // A file without a version gets 2; a version already there is kept.
  if (!doc->contains("version")) (*doc)["version"] = 2;
  auto entries = json_io::object_entry(*doc, path, "plugins");
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Entries of this marketplace are cleared first and those of `names` written anew, pointing at
  // the cache copy rather than the one in the marketplace folder. Entries of other marketplaces in
  // the same file have to survive.
  marketplace::strip_marketplace_keys(**entries, m.id, retained);
  for (const auto& name : names) {
    (**entries)[layout::plugin_key(name, m.id)] =
        marketplace::installed_entry(layout::cache_install_dir(plugins, m.id, name), version, issued);
  }
  return json_io::write_object(path, *doc);
}

// Copies come first, then pruning, then the catalogue and the two registries, so that nothing
// names a plugin before its folder is there. A failed copy returns before the pruning and leaves
// the older files and registries alone. Apart from `carried`, `run` is changed only once
// everything has succeeded.
Result mirror_marketplace(const host_sync::ApplyContext& ctx, const fs::path& plugins, const layout::HostMarketplace& m,
                          const std::vector<std::string>& all_ids, HostSyncReport& report, MirrorRun& run) {
  const auto& manifest = ctx.manifest;
  const std::string version = manifest.manifest_version.as_str();
  const std::string issued = marketplace::timestamp_text(manifest.issued_at);
  const fs::path market = layout::marketplace_dir(plugins, m.id);
  const fs::path own = fs::path("marketplaces") / m.id;
  const fs::path cached = fs::path("cache") / m.id;
  // Handled before anything is written below these folders, because a symbolic link among them
  // would carry the writes to wherever it points.
  for (const fs::path& rel : {own / "plugins", own / ".claude-plugin", cached}) {
    if (auto r = marketplace::detach_links(plugins, rel); !r) return r;
  }
  std::vector<marketplace::MarketplaceEntry> entries;
  std::vector<std::string> names;
  std::vector<fs::path> staged_folders;
  for (const auto& pid : m.plugin_ids) {
    const auto entry =
        std::find_if(manifest.plugins.begin(), manifest.plugins.end(), [&](const auto& p) { return p.id == pid; });
    // The plugin is left out of `names`, so it is neither listed in the catalogue nor enabled, but
    // the rest of the marketplace goes ahead.
    if (entry == manifest.plugins.end()) {
      report.warn(
          HostWarningKind::Manifest, HostKind::ClaudeCode,
          cat("marketplace ", m.id, " lists plugin ", pid.as_str(), " which the manifest does not carry; skipped"));
      continue;
    }
    // Unlike a missing plugin this ends the run: the id becomes a folder name in each of the paths
    // below.
    if (!is_safe_component(pid.as_str())) return std::unexpected(ApplyError::UnsafePluginId{pid});
    // `front` needs no check for an empty list, as `entry` was just found in it.
    const bool first = manifest.plugins.front().id == pid;
    const auto chosen =
        mirror::plugin_servers(manifest.managed_mcp_servers, pid.as_str(), ctx.plugin_mcp_servers, first);
    // Plugins declare servers by id; the proxy knows them by their name's key.
    std::vector<std::string> servers, server_names;
    for (const auto* server : chosen) {
      servers.push_back(mcp_registry::normalize_key(server->name.as_str()));
      server_names.push_back(server->name.as_str());
    }
    // Keyed by plugin alone. A plugin listed in two marketplaces stores the same names twice,
    // because the choice of servers does not depend on the marketplace.
    run.carried[pid.as_str()] = std::move(server_names);
    const fs::path staged = ctx.plugins_dir / pid.as_str();
    // Repeated for the plugin's own folders, which the check above the loop did not reach.
    for (const fs::path& rel : {own / "plugins" / pid.as_str(), cached / pid.as_str() / "current"}) {
      if (auto r = marketplace::detach_links(plugins, rel); !r) return r;
    }
    for (const fs::path& dest :
         {market / "plugins" / pid.as_str(), layout::cache_install_dir(plugins, m.id, pid.as_str())}) {
      if (auto r = mirror::mirror_plugin(ctx.loopback, staged, dest, servers, manifest.skills); !r) return r;
    }
    // Hides the path `own` from above. A plugin without a readable manifest is still listed, with
    // an empty description.
    auto own = settings::read_plugin_manifest(staged);
    entries.push_back({pid.as_str(), own ? own->description : std::string(), entry->version});
    names.push_back(pid.as_str());
    staged_folders.push_back(staged);
  }
  const auto retained = m.retained(names);
  // Sub-folders left from plugins that have since gone from the marketplace are deleted in both
  // places, with the same list of names to keep.
  if (auto r = mirror::prune_dir(market / "plugins", retained); !r) return r;
  if (auto r = mirror::prune_dir(layout::cache_dir(plugins, m.id), retained); !r) return r;

  if (auto r = file_ops::create_dir("create", market / ".claude-plugin"); !r) return r;
  auto doc = marketplace::marketplace_value(m.id, m.name, version, entries, m.allow_cross_marketplace_dependencies_on);
  if (auto r = marketplace::append_external_plugins(doc, m.external_plugins); !r) return r;
  if (auto r = json_io::write_object(market / ".claude-plugin" / "marketplace.json", doc); !r) return r;
  if (auto r = marketplace::upsert_known_marketplace(plugins, m.id, issued); !r) return r;
  if (auto r = write_installed(plugins, m, names, retained, version, issued); !r) return r;

  run.refs.extend(settings::collect(m, staged_folders, all_ids));
  // Counted before `names` is moved away in the next statement.
  run.plugin_count += names.size();
  run.mirrored.push_back({m.id, std::move(names)});
  return {};
}

// The rules name each server also in the form Claude Code gives a plugin's
// server, for every plugin whose copies carry it: a server no plugin declares
// rides with the manifest's first plugin, so the plugins' own declarations
// would leave its rules out.
Result apply_policy(const host_sync::ApplyContext& ctx,
                    const std::map<std::string, std::vector<std::string>>& plugin_servers, HostSyncReport& report) {
  const auto rules = policy::rules_for(ctx.manifest, plugin_servers);
  auto applied = policy::apply_permissions(rules);
  if (!applied) return std::unexpected(ApplyError::Step{"claude code tool permissions", carried(applied.error())});
  // Having no place for the rules is a warning, not an error, so the skill budget below is still
  // brought up to date.
  if (applied->unplaced) {
    report.warn(HostWarningKind::PermissionRules, HostKind::ClaudeCode,
                cat(applied->unplaced->rules,
                    " tool permission rules not applied: no Claude Code settings file is managed by this bridge; run "
                    "`install --apply` to create ",
                    applied->unplaced->standalone.string()));
  }
  for (const auto& line : applied->lines) obs::info(kLog, "tool permissions", {{"detail", line}});
  return settings::sync_skill_budget(policy::budget_for(ctx.manifest));
}

}  // namespace

const ClaudeCodeCliSync& ClaudeCodeCliSync::instance() {
  // Built on the first call; C++ makes the initialisation of a local static safe when several
  // threads get here at once.
  static const ClaudeCodeCliSync writer;
  return writer;
}

host_sync::Task<ApplyResult> ClaudeCodeCliSync::apply(const host_sync::ApplyContext& ctx) const {
  // There is no suspension point inside, so the file work blocks the thread that runs the task.
  // `ctx` is held by reference and must live until the task is done.
  co_return apply_install(ctx);
}

std::expected<void, ApplyError> ClaudeCodeCliSync::clear(const host_sync::ApplyContext&) const { return clear_owned(); }

ApplyResult ClaudeCodeCliSync::apply_install(const host_sync::ApplyContext& ctx) const {
  HostSyncReport report;
  auto plugins = config::paths::claude_cli_plugins_dir();
  if (!plugins) {
    obs::warn(kLog,
              "skipped: no home directory could be resolved, so ~/.claude/plugins has no location — org plugins will "
              "NOT appear in `claude plugin list`");
    // Both early exits hand back an empty report, which counts as success: a machine without the
    // CLI is no failed sync.
    return report;
  }
  if (!enrol::cli_installed()) {
    obs::info(kLog,
              "skipped: the standalone Claude Code CLI is not installed (no `claude` on PATH and no ~/.claude); "
              "install it and re-run `sync` to receive org plugins",
              {{"probed_path_for", "claude"}});
    return report;
  }
  // Comes before the marketplaces are looked at, so the gateway is set up even when the manifest
  // names none.
  if (auto r = route_through_gateway(ctx.loopback); !r) return std::unexpected(std::move(r.error()));

  const auto markets = layout::host_marketplaces(ctx.manifest);
  if (markets.empty()) {
    // A manifest with neither plugins nor marketplaces is an ordinary empty state and passes
    // without a warning. In both cases whatever earlier runs installed is withdrawn.
    if (!ctx.manifest.plugins.empty()) {
      report.warn(HostWarningKind::Manifest, HostKind::ClaudeCode,
                  "the manifest carries plugins but names no marketplace; nothing was mirrored for the Claude Code CLI "
                  "— upgrade the gateway");
    }
    if (auto r = clear_owned(); !r) return std::unexpected(std::move(r.error()));
    return report;
  }
  if (auto r = marketplace::refuse_linked_roots(*plugins); !r) return std::unexpected(std::move(r.error()));
  auto previous = marketplace::sidecar::read(*plugins);
  if (!previous) return std::unexpected(std::move(previous.error()));
  // One snapshot serves both the check for foreign marketplaces and `keep_users_refs`; the merge
  // later reads the file afresh.
  auto user_settings = read_settings();
  if (!user_settings) return std::unexpected(std::move(user_settings.error()));
  // A marketplace of the manifest's id that the bridge did not create is the
  // user's: it is never adopted, and the organisation's one is left out (its
  // id names its folder and every plugin key, so it cannot be renamed).
  std::vector<const layout::HostMarketplace*> mirrored;
  std::vector<std::string> ids, skipped;
  for (const auto& m : markets) {
    if (auto r = check_marketplace_id(m.id); !r) return std::unexpected(std::move(r.error()));
    const bool owned =
        std::find(previous->marketplaces.begin(), previous->marketplaces.end(), m.id) != previous->marketplaces.end();
    // The user's settings are consulted only for ids not in the record. Otherwise the bridge's own
    // entries from an earlier run would look foreign.
    if (!owned) {
      auto foreign = marketplace::foreign_marketplace(*plugins, *user_settings, m.id);
      if (!foreign) return std::unexpected(std::move(foreign.error()));
      if (*foreign) {
        report.warn(HostWarningKind::Manifest, HostKind::ClaudeCode,
                    cat("Claude Code already has a marketplace `", m.id,
                        "` of the user's own; it was left as it is and the organisation's marketplace of that id was "
                        "skipped"));
        skipped.push_back(m.id);
        continue;
      }
    }
    // Points into `markets`, which is const and lives to the end of the function.
    mirrored.push_back(&m);
    ids.push_back(m.id);
  }
  if (auto r = remove_mcp_policy(); !r) return std::unexpected(std::move(r.error()));
  // The ids are recorded before their folders exist, so a run cut short never
  // leaves a marketplace of the bridge's that the next run takes for the user's.
  marketplace::Owned claim = *previous;
  // The claim adds to the old ids and drops none. With a and b recorded and b and c wanted it
  // holds a, b and c, so a run that stops early still knows that a has to be removed. The final
  // record holds b and c.
  for (const auto& id : ids)
    if (std::find(claim.marketplaces.begin(), claim.marketplaces.end(), id) == claim.marketplaces.end())
      claim.marketplaces.push_back(id);
  claim.skipped = skipped;
  if (claim != *previous) {
    if (auto r = marketplace::sidecar::write(*plugins, claim); !r) return std::unexpected(std::move(r.error()));
  }

  // Dependencies on a skipped marketplace enable nothing of the user's.
  std::vector<std::string> known_ids = ids;
  known_ids.insert(known_ids.end(), skipped.begin(), skipped.end());
  MirrorRun run;
  for (const auto* m : mirrored) {
    if (auto r = mirror_marketplace(ctx, *plugins, *m, known_ids, report, run); !r)
      return std::unexpected(std::move(r.error()));
  }
  std::vector<std::string> stale;
  // Skipped ids cannot turn up here, since an id in the record is never skipped. What remains was
  // mirrored once and is no longer in the manifest.
  for (const auto& id : previous->marketplaces) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    if (auto r = check_marketplace_id(id); !r) return std::unexpected(std::move(r.error()));
    if (auto r = marketplace::remove_marketplace(*plugins, id); !r) return std::unexpected(std::move(r.error()));
    stale.push_back(id);
  }
  // Must come before both the merge and the final record, which are built from the same refs: an
  // entry left in would be overwritten now and removed by a later run.
  keep_users_refs(run.refs, *user_settings, *previous, report);
  if (auto r = settings::merge_settings(run.mirrored, stale, *previous, run.refs); !r)
    return std::unexpected(std::move(r.error()));
  // Replaces the claim. Stale ids leave the record only here, after their folders and their
  // settings entries are gone.
  const marketplace::Owned owned{ids, std::vector<std::string>(run.refs.keys.begin(), run.refs.keys.end()),
                                 run.refs.external_names(), skipped};
  if (auto r = marketplace::sidecar::write(*plugins, owned); !r) return std::unexpected(std::move(r.error()));
  if (auto r = apply_policy(ctx, run.carried, report); !r) return std::unexpected(std::move(r.error()));

  std::string listed;
  for (const auto& id : ids) listed += (listed.empty() ? "" : ",") + id;
  obs::info(kLog, "installed and enabled org plugins for the standalone Claude Code CLI",
            {{"marketplaces", listed}, obs::Field::number("plugins", run.plugin_count)});
  return report;
}

std::expected<void, ApplyError> ClaudeCodeCliSync::clear_owned() const {
  // Done before the home directory is looked up, so the managed policy goes even when the rest of
  // the clearing is skipped.
  if (auto r = remove_mcp_policy(); !r) return r;
  auto plugins = config::paths::claude_cli_plugins_dir();
  if (!plugins) {
    obs::warn(kLog, "clear skipped: no home directory could be resolved");
    return {};
  }
  std::error_code ec;
  // Without Claude Code's home folder there is nothing to undo, and returning here avoids writing
  // settings into a folder that does not exist.
  if (auto home = config::paths::claude_cli_home(); !home || !fs::is_directory(*home, ec)) return {};
  if (auto r = marketplace::refuse_linked_roots(*plugins); !r) return r;
  auto owned = marketplace::sidecar::read(*plugins);
  if (!owned) return std::unexpected(std::move(owned.error()));
  for (const auto& id : owned->marketplaces) {
    if (auto r = check_marketplace_id(id); !r) return r;
    if (auto r = marketplace::remove_marketplace(*plugins, id); !r) return r;
  }
  // With nothing mirrored and no refs, each recorded marketplace is stale and each recorded
  // dependency unwanted, so the ordinary merge withdraws them all.
  if (auto r = settings::merge_settings({}, owned->marketplaces, *owned, {}); !r) return r;
  if (auto r = policy::apply_permissions({}); !r)
    return std::unexpected(ApplyError::Step{"clear claude code tool permissions", carried(r.error())});
  if (auto r = settings::sync_skill_budget(std::nullopt); !r) return r;
  // Removed last, because it is the only list of what the bridge owns: if a step above fails, the
  // next clear can still find the ids.
  return marketplace::sidecar::remove(*plugins);
}

}  // namespace veltranquist_bridge::integration::claude_code_cli
