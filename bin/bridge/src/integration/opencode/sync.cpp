/*
 * Carries a manifest into an OpenCode folder and takes it out again. apply_in runs its steps in a
 * fixed order and stops at the first returned error, leaving the steps already done in place; a
 * plugin file that can't be projected only adds a warning to the report. The FileMap links the
 * later steps: project_files fills it, sync_owned_files names what it skipped, those names are
 * erased, and write_default_theme sets a theme only if its file is still in the map. A ledger
 * remembers which JSON members the bridge added, so that later runs can tell them from the user's.
 */
#include <veltranquist_bridge/integration/opencode/sync.hpp>

#include <algorithm>
#include <map>
#include <set>

#include <boost/asio/awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/feedback/opencode_session.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/opencode/config.hpp>
#include <veltranquist_bridge/integration/opencode/hook_plugin.hpp>
#include <veltranquist_bridge/integration/opencode/resources.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_models/bridge/opencode/agents_md.hpp>
#include <veltranquist_models/modules/api_paths.hpp>

namespace veltranquist_bridge::integration::opencode {

using config::cat;
using host_sync::ApplyError;
using host_sync::HostSyncReport;
using host_sync::error::io_error;
using Path = std::filesystem::path;
using resources::FileMap;
using veltranquist_models::bridge::manifest::SignedManifest;
namespace agents_md = veltranquist_models::bridge::opencode::agents_md;
namespace oc_manifest = veltranquist_models::bridge::manifest::opencode;

namespace {

constexpr std::string_view kHostPlugins = "hosts/opencode/plugins/";
constexpr std::string_view kHostThemes = "hosts/opencode/themes/";
constexpr std::string_view kHostDesktopThemes = "hosts/opencode/desktop-themes/";

// Maps a skill's folder name to "plugin:folder", using the first plugin the skill lists. A skill
// with no plugin and the folder "notes" gives "opencode:notes". If two skills share a folder name,
// the later one wins.
std::map<std::string, std::string> skill_map(const SignedManifest& manifest) {
  std::map<std::string, std::string> out;
  for (const auto& skill : manifest.skills) {
    if (!managed_skills::skill_targets_product(skill, HostProduct::OpenCode)) continue;
    const std::string folder = managed_skills::skill_folder_name(skill.id.as_str());
    const std::string plugin =
        skill.plugins.empty() ? std::string("opencode") : std::string(skill.plugins.front().as_str());
    out.insert_or_assign(folder, cat(plugin, ":", folder));
  }
  return out;
}

// Theme name to sha over all marketplaces with an OpenCode part. On a duplicate name the last
// marketplace wins, so target_of accepts only that one's file under themes/.
std::map<std::string, std::string> theme_map(const SignedManifest& manifest) {
  std::map<std::string, std::string> out;
  for (const auto& market : manifest.marketplaces) {
    if (!market.opencode) continue;
    for (const auto& theme : market.opencode->themes) out.insert_or_assign(theme.name, theme.sha.as_str());
  }
  return out;
}

// Settles the script for the first plugin in manifest order that has governance hooks; later ones
// are not looked at. With no such plugin the script files are removed instead. The bearer is
// fetched before the folder is touched, so a failure there leaves the old script as it was.
std::expected<void, ApplyError> write_hook_plugin(const Path& dir, const SignedManifest& manifest,
                                                  const proxy::LoopbackEndpoint& loopback) {
  const veltranquist_models::bridge::manifest::entries::PluginEntry* governing = nullptr;
  for (const auto& plugin : manifest.plugins) {
    if (plugin.hooks.governance) {
      governing = &plugin;
      break;
    }
  }
  if (!governing) return resources::remove_plugin_files(dir);
  auto bearer = loopback.hook_bearer(governing->id);
  if (!bearer) {
    return std::unexpected(
        ApplyError::Io{cat("loopback hook token for OpenCode plugin (", governing->id.as_str(), ")"), bearer.error()});
  }
  boost::json::object skills;
  // skill_map is sorted by key, so the same skills serialise to the same text on every run; the
  // comparison with the file on disk relies on that.
  for (const auto& [k, v] : skill_map(manifest)) skills[k] = v;
  const std::string map_text = boost::json::serialize(skills);
  const std::string track = loopback.origin() + veltranquist_models::ApiPaths::public_hook("track", governing->id);
  const std::string ns = feedback::opencode_session::session_namespace().to_string();
  const std::string text = hook_plugin::render({track, *bearer, map_text, ns});
  // The copy under "plugin" goes first, so a run that gets past this line leaves the script only
  // under "plugins".
  if (auto r = resources::remove_if_present(dir / "plugin" / resources::kHookFile); !r) return r;
  const Path path = dir / "plugins" / resources::kHookFile;
  // The script carries the hook bearer: it stays private.
  if (auto old = fsutil::read_optional_bytes(path);
      old && *old && **old == text && fsutil::check_mode(path, fsutil::kMode0600)) {
    // Both the text and the mode match. The same text with another mode does not get here and is
    // written again as 0600.
    return {};
  }
  if (auto r = file_ops::create_dir("create", path.parent_path()); !r) return r;
  if (auto w = fsutil::atomic_write_0600(path, text); !w) return std::unexpected(io_error("write", path, w.error()));
  return {};
}

// Where a plugin file goes in OpenCode's folder, or none.
std::optional<std::string> target_of(const veltranquist_models::bridge::manifest::entries::PluginEntry& plugin,
                                     const veltranquist_models::bridge::manifest::entries::PluginFile& file,
                                     const std::map<std::string, std::string>& themes, bool& agent) {
  std::string_view path = file.path;
  // Reset on each call, so a caller's flag can't carry over from an earlier file; only the agents/
  // branch sets it.
  agent = false;
  // Accepts a bare file name only: "agents/a.md" passes, "agents/x/a.md" does not, so nothing
  // lands in a subfolder.
  const auto plain = [](std::string_view name) { return !name.empty() && name.find('/') == std::string_view::npos; };
  if (path.starts_with("agents/")) {
    const auto name = path.substr(7);
    if (plain(name) && resources::has_extension(name, {"md"})) {
      agent = true;
      return cat("agents/", name);
    }
    return std::nullopt;
  }
  if (path.starts_with(kHostPlugins)) {
    // The plugin id goes in front of the name, which keeps equal names from two plugins apart:
    // "hosts/opencode/plugins/log.js" of plugin p1 becomes "plugins/p1-log.js". Agents and themes
    // get no such prefix and can collide.
    const auto name = path.substr(kHostPlugins.size());
    if (plain(name) && resources::has_extension(name, {"js", "ts"}))
      return cat("plugins/", plugin.id.as_str(), "-", name);
    return std::nullopt;
  }
  for (auto [prefix, folder] : {std::pair{kHostDesktopThemes, std::string_view("desktop-themes/")},
                                std::pair{kHostThemes, std::string_view("themes/")}}) {
    if (!path.starts_with(prefix)) continue;
    auto name = path.substr(prefix.size());
    if (!name.ends_with(".json")) return std::nullopt;
    // Drops the five characters of ".json", since the manifest lists themes by bare name:
    // "dark.json" is looked up as "dark".
    name.remove_suffix(5);
    const auto theme = themes.find(std::string(name));
    if (!plain(name) || theme == themes.end()) return std::nullopt;
    // A themes/ file must also carry the sha the manifest gives for that theme. A desktop theme
    // needs only a listed name, as the sha belongs to the themes/ file.
    if (folder == "themes/" && theme->second != file.sha256.as_str()) return std::nullopt;
    return cat(folder, name, ".json");
  }
  return std::nullopt;
}

// Builds the relative target paths and contents that sync_owned_files will write; nothing is
// written here. A file that is unreadable, altered or has an unsafe path becomes a warning and is
// left out, and the rest go on.
FileMap project_files(const SignedManifest& manifest, const Path& plugins_dir, const proxy::LoopbackEndpoint& loopback,
                      HostSyncReport& report) {
  FileMap files;
  const auto themes = theme_map(manifest);
  std::vector<const veltranquist_models::bridge::manifest::entries::PluginEntry*> plugins;
  for (const auto& p : manifest.plugins) plugins.push_back(&p);
  // Sorted by id so that the winner of a shared target doesn't depend on manifest order: if
  // plugins a and b both bring "agents/x.md", a's file is taken.
  std::stable_sort(plugins.begin(), plugins.end(),
                   [](const auto* a, const auto* b) { return a->id.as_str() < b->id.as_str(); });
  for (const auto* plugin : plugins) {
    // A projected file that embeds the plugin's hook token is written private.
    std::optional<std::string> token;
    // Keeps what follows the first space, so "Bearer abc" gives "abc". Without a space, find
    // returns npos, npos + 1 wraps to 0 and the whole string is kept.
    if (auto bearer = loopback.hook_bearer(plugin->id)) token = bearer->substr(bearer->find(' ') + 1);
    for (const auto& file : plugin->files) {
      bool agent = false;
      auto target = target_of(*plugin, file, themes, agent);
      // The target is claimed only by the emplace at the end of the loop, so if the first plugin's
      // file fails, a later plugin's file for the same target can still take its place.
      if (!target || files.contains(*target)) continue;
      const auto failed = [&](const ApplyError& e) {
        report.warn(host_sync::HostWarningKind::Manifest, HostKind::OpenCode,
                    cat(file.path, " of plugin ", plugin->id.as_str(), " not projected: ", e.message()));
      };
      // Must come before the path is joined to plugins_dir, because file.path is manifest text and
      // could otherwise lead out of the plugin's folder.
      if (!resources::is_safe_relative(file.path)) {
        failed(ApplyError::UnsafePath{file.path});
        continue;
      }
      const Path source = plugins_dir / plugin->id.as_str() / file.path;
      auto bytes = fsutil::read_optional_bytes(source);
      // A missing file is no error to the optional read, which gives an empty value, so it is
      // reported here as ENOENT.
      if (!bytes || !*bytes) {
        failed(io_error("read", source, bytes ? fsutil::IoError::from_errno(ENOENT) : bytes.error()));
        continue;
      }
      // The digest is taken over the bytes as read. It has to precede as_subagent, whose output is
      // new text that the manifest's sha doesn't describe.
      const std::string digest = hash::sha256_hex(std::string_view(**bytes));
      if (digest != file.sha256.as_str()) {
        failed(ApplyError::HashMismatch{source.string(), file.sha256, digest});
        continue;
      }
      std::string content = agent ? resources::as_subagent(sysproc::utf8_lossy(**bytes)) : std::move(**bytes);
      // Searched in the final content, after any agent conversion. An empty token is ruled out
      // first, since find would match it in every file.
      const bool secret = token && !token->empty() && content.find(*token) != std::string::npos;
      files.emplace(std::move(*target), resources::OwnedFile{std::move(content), secret});
    }
  }
  return files;
}

// Brings the members the bridge adds to a JSON file (`doc`, as read into
// `original` and edited) to `wanted`. A member the ledger records that still
// holds the value the bridge wrote is the bridge's: updated or taken out. Any
// other member is the user's and never changed. The ledger is written first.
std::expected<void, ApplyError> settle_added(const Path& dir, const Path& path, boost::json::object doc,
                                             const boost::json::object& original, const boost::json::object& wanted,
                                             boost::json::object resources::Ledger::*slot) {
  auto ledger = resources::read_ledger(dir);
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  boost::json::object& recorded = (*ledger).*slot;
  boost::json::object next;
  // Only recorded members are looked at here. One that was changed by hand drops out of the ledger
  // and counts as the user's from then on, even if the manifest still wants it.
  for (const auto& member : recorded) {
    auto it = doc.find(member.key());
    if (it == doc.end() || it->value() != member.value()) continue;  // gone, or the user's now
    if (const auto* want = wanted.if_contains(member.key())) {
      it->value() = *want;
      next[member.key()] = *want;
    } else {
      doc.erase(it);
    }
  }
  // Adds what is wanted and absent. Say the ledger has a=1 and b=2, the file a=1 and b=5, and a=3,
  // b=2 and c=4 are wanted: a becomes 3, b stays 5 and is forgotten, c is added, and the ledger
  // ends as a=3, c=4.
  for (const auto& member : wanted) {
    if (next.contains(member.key()) || doc.contains(member.key())) continue;
    doc.emplace(member.key(), member.value());
    next[member.key()] = member.value();
  }
  // The ledger goes first because a member written but not recorded would look like the user's on
  // the next run and never be updated or removed. A new member recorded but not written is still
  // absent then, and is simply added.
  if (next != recorded) {
    recorded = std::move(next);
    if (auto r = resources::write_ledger(dir, *ledger); !r) return r;
  }
  if (doc == original) return {};
  if (auto w = write_config(path, doc); !w) return std::unexpected(io_error("write", path, w.error()));
  return {};
}

std::expected<void, ApplyError> write_cli_defaults(const Path& dir, const SignedManifest& manifest) {
  boost::json::object defaults;
  std::set<std::string> theme_names;
  for (const auto& market : manifest.marketplaces) {
    if (!market.opencode) continue;
    for (const auto& theme : market.opencode->themes) theme_names.insert(theme.name);
    // Here the first marketplace to name a key wins, the reverse of theme_map.
    for (const auto& member : market.opencode->cli_defaults) {
      if (!defaults.contains(member.key())) defaults.emplace(member.key(), member.value());
    }
  }
  const Path config_file = dir / "opencode.json";
  auto read = read_config(config_file);
  if (!read) return std::unexpected(io_error("read", config_file, std::move(read.error())));
  boost::json::object doc = std::move(*read);
  // Copied before the theme is taken out, so that this removal alone makes the two differ and gets
  // the file written.
  const boost::json::object original = doc;
  // A string "theme" naming one of the manifest's themes is dropped whatever the ledger says;
  // write_default_theme sets the theme in cli.json. Any other value stays.
  if (auto it = doc.find("theme");
      it != doc.end() && it->value().is_string() && theme_names.contains(std::string(it->value().as_string()))) {
    doc.erase(it);
  }
  return settle_added(dir, config_file, std::move(doc), original, defaults, &resources::Ledger::config);
}

std::expected<void, ApplyError> write_default_theme(const Path& dir, const SignedManifest& manifest,
                                                    const FileMap& files) {
  const veltranquist_models::bridge::manifest::ManifestMarketplace* chosen = nullptr;
  const oc_manifest::ThemeRef* theme = nullptr;
  // The first marketplace with a default theme decides. If its file was not projected, no other
  // marketplace is tried and no theme is wanted.
  for (const auto& market : manifest.marketplaces) {
    if (!market.opencode) continue;
    if (const auto* ref = market.opencode->default_theme_ref()) {
      chosen = &market;
      theme = ref;
      break;
    }
  }
  boost::json::object wanted;
  if (theme && files.contains(cat("themes/", theme->name, ".json"))) {
    boost::json::object value;
    value["name"] = theme->name;
    if (chosen->opencode->theme_mode) value["mode"] = veltranquist_json::to_raw(*chosen->opencode->theme_mode);
    wanted["theme"] = std::move(value);
  }
  // With nothing wanted and nothing recorded, cli.json is not even read. If the ledger still has
  // an entry, the run goes on so that settle_added can take the old member out.
  if (wanted.empty()) {
    auto ledger = resources::read_ledger(dir);
    if (!ledger) return std::unexpected(std::move(ledger.error()));
    if (ledger->cli.empty()) return {};
  }
  const Path path = dir / "cli.json";
  auto read = read_config(path);
  if (!read) return std::unexpected(io_error("read", path, std::move(read.error())));
  const boost::json::object original = *read;
  return settle_added(dir, path, std::move(*read), original, wanted, &resources::Ledger::cli);
}

}  // namespace

const OpenCodeSync& OpenCodeSync::instance() {
  // Built on the first call, so a static initialiser in another unit can use it whatever order the
  // units start in.
  static const OpenCodeSync writer;
  return writer;
}

host_sync::ApplyResult OpenCodeSync::apply_in(const Path& dir, const SignedManifest& manifest, const Path& plugins_dir,
                                              const proxy::LoopbackEndpoint& loopback,
                                              const std::optional<Path>& managed_source) {
  HostSyncReport report;
  const auto skills = resources::skill_target(dir);
  if (!manifest.skills.empty()) {
    if (auto r = skills.apply(manifest, report); !r) return std::unexpected(std::move(r.error()));
  } else if (auto r = skills.clear(); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const Path config_file = dir / "opencode.json";
  static const std::vector<resources::ManagedMcpServer> kNone;
  // When an administrator file supplies the provider, an empty list is passed in place of the
  // manifest's servers.
  if (auto r = resources::write_mcp_servers(config_file, loopback,
                                            managed_source ? kNone : manifest.managed_mcp_servers, report);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = write_hook_plugin(dir, manifest, loopback); !r) return std::unexpected(std::move(r.error()));
  if (auto r = resources::splice_agents_md(dir, manifest.rules); !r) return std::unexpected(std::move(r.error()));
  // Only a warning: the rules were already handed to splice_agents_md and nothing is shortened
  // here.
  if (auto over = agents_md::over_budget(manifest.rules)) {
    report.warn(host_sync::HostWarningKind::Manifest, HostKind::OpenCode,
                cat("the rules block of AGENTS.md is ", std::to_string(*over), " characters, over OpenCode's ",
                    std::to_string(agents_md::kBudget), "; rules past it never reach the model"));
  }
  FileMap files = project_files(manifest, plugins_dir, loopback, report);
  auto skipped = resources::sync_owned_files(dir, files);
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  for (const auto& name : *skipped) {
    report.warn(host_sync::HostWarningKind::Manifest, HostKind::OpenCode,
                cat("OpenCode ", dir.string(), " already has a file `", name,
                    "` of the user's own; it was left as it is and the organisation's file of that name was skipped"));
    // Erased so that write_default_theme can't select a theme whose file is the user's own.
    files.erase(name);
  }
  // Reads opencode.json afresh, so it has to run after write_mcp_servers, which was given the same
  // file; a copy read earlier would lose that step's changes.
  if (auto r = write_cli_defaults(dir, manifest); !r) return std::unexpected(std::move(r.error()));
  if (auto r = write_default_theme(dir, manifest, files); !r) return std::unexpected(std::move(r.error()));
  return report;
}

std::expected<void, ApplyError> OpenCodeSync::clear_in(const Path& dir, const proxy::LoopbackEndpoint& loopback) {
  HostSyncReport unused;
  // The empty list stands for no managed servers. Warnings gathered on the way are dropped, as
  // clearing returns only success or an error.
  if (auto r = resources::write_mcp_servers(dir / "opencode.json", loopback, {}, unused); !r) return r;
  return resources::clear_managed(dir);
}

host_sync::Task<host_sync::ApplyResult> OpenCodeSync::apply(const host_sync::ApplyContext& ctx) const {
  // Nothing is awaited, so the whole apply runs in one go once the coroutine is started.
  co_return apply_in(config_dir(), ctx.manifest, ctx.plugins_dir, ctx.loopback, managed_provider_source());
}

std::expected<void, ApplyError> OpenCodeSync::clear(const host_sync::ApplyContext& ctx) const {
  return clear_in(config_dir(), ctx.loopback);
}

}  // namespace veltranquist_bridge::integration::opencode
