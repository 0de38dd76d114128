/*
 * Installs the organisation's skills and MCP servers into a Codex home, or takes them out again.
 * apply_in compares the manifest's bundle version with the one in the plugin source folder and the
 * one in Codex's cache, and rebuilds or copies only what differs; the source must be right first,
 * because the cache is copied from it. config.toml is edited last, once the folders it refers to
 * exist. The context-based methods only look up the Codex home and pass on to apply_in and
 * clear_in.
 */
#include <veltranquist_bridge/integration/codex/sync.hpp>

#include <system_error>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/hash.hpp>
#include <veltranquist_bridge/integration/codex/resources.hpp>
#include <veltranquist_bridge/integration/file_ops.hpp>
#include <veltranquist_bridge/integration/managed_skills.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::integration::codex {

using config::cat;
using file_ops::create_dir;
using file_ops::remove_tree;
using host_sync::error::io_error;

namespace {

constexpr std::string_view kTarget = "bridge::integration::codex";
// Shown as the display name of both the marketplace and the plugin.
constexpr std::string_view kDisplayName = "Veltranquist managed";

// Shared by the marketplace file and the plugin manifest.
struct Interface {
  std::string displayName;
};
VQ_JSON_RECORD(Interface, req("displayName", &Interface::displayName))

struct PluginSource {
  std::string source;
  // Relative to the marketplace root, not to the folder holding marketplace.json, and must agree
  // with managed_plugin_dir.
  std::string path;
};
VQ_JSON_RECORD(PluginSource, req("source", &PluginSource::source), req("path", &PluginSource::path))

struct PluginPolicy {
  std::string installation;
  std::string authentication;
};
VQ_JSON_RECORD(PluginPolicy, req("installation", &PluginPolicy::installation),
               req("authentication", &PluginPolicy::authentication))

struct MarketPlugin {
  std::string name;
  PluginSource source;
  PluginPolicy policy;
  std::string category;
};
VQ_JSON_RECORD(MarketPlugin, req("name", &MarketPlugin::name), req("source", &MarketPlugin::source),
               req("policy", &MarketPlugin::policy), req("category", &MarketPlugin::category))

struct MarketplaceJson {
  std::string name;
  Interface interface;
  std::vector<MarketPlugin> plugins;
};
VQ_JSON_RECORD(MarketplaceJson, req("name", &MarketplaceJson::name), req("interface", &MarketplaceJson::interface),
               req("plugins", &MarketplaceJson::plugins))

struct PluginJson {
  std::string name;
  // The bundle version; installed_bundle_version reads this field back to decide whether a folder
  // is current.
  std::string version;
  std::string description;
  std::string skills;
  Interface interface;
};
VQ_JSON_RECORD(PluginJson, req("name", &PluginJson::name), req("version", &PluginJson::version),
               req("description", &PluginJson::description), req("skills", &PluginJson::skills),
               req("interface", &PluginJson::interface))

std::expected<void, ApplyError> write_shared(std::string_view action, const Path& path, std::string_view text) {
  // For files that hold no bearer. config.toml, which does, is written with a private mode
  // instead.
  if (auto r = fsutil::atomic_write_0644(path, text); !r) return std::unexpected(io_error(action, path, r.error()));
  return {};
}

// The plugin source folder: marketplace file, skills, and the plugin manifest
// last, so a run that stops half-way never leaves a current-looking version.
std::expected<void, ApplyError> rebuild_source(const Path& home, const SignedManifest& manifest,
                                               const std::string& version) {
  const Path plugin = managed_plugin_dir(home);
  // Clearing the whole folder drops skills that left the manifest, and takes the old plugin.json
  // with it, so no version can be read until the last step.
  if (auto r = remove_tree("clear plugin source", plugin); !r) return r;
  if (auto r = create_dir("create plugin source", plugin); !r) return r;
  const Path marketplace_dir = marketplace_root(home) / ".agents" / "plugins";
  if (auto r = create_dir("create marketplace dir", marketplace_dir); !r) return r;
  const MarketplaceJson marketplace{std::string(kMarketplace),
                                    {std::string(kDisplayName)},
                                    {MarketPlugin{std::string(kPlugin),
                                                  {"local", cat("./plugins/", kPlugin)},
                                                  {"INSTALLED_BY_DEFAULT", "ON_INSTALL"},
                                                  "Productivity"}}};
  if (auto r = write_shared("write marketplace.json", marketplace_dir / "marketplace.json",
                            veltranquist_json::to_string_pretty(marketplace));
      !r) {
    return r;
  }
  // The plugin manifest points at it even when no skill is for Codex.
  if (auto r = create_dir("create skill dir", plugin / "skills"); !r) return r;
  for (const auto& skill : manifest.skills) {
    if (!skill_targets_codex(skill)) continue;
    // The id becomes a folder name, so a refused one ends the run before its folder is made.
    // Skills earlier in the list are already on disk by then, but plugin.json is not, so the next
    // run rebuilds.
    if (!hash::safe_path_segment(skill.id.as_str())) return std::unexpected(ApplyError::UnsafeSkillId{skill.id});
    const Path dir = plugin / "skills" / skill.id.as_str();
    if (auto r = create_dir("create skill dir", dir); !r) return r;
    auto markdown = managed_skills::skill_markdown(skill);
    if (!markdown) return std::unexpected(std::move(markdown.error()));
    if (auto r = write_shared("write SKILL.md", dir / "SKILL.md", *markdown); !r) return r;
  }
  const Path manifest_dir = plugin / ".codex-plugin";
  if (auto r = create_dir("create .codex-plugin", manifest_dir); !r) return r;
  // The version must be the one apply_in computed, or every later run would find the folder out of
  // date.
  const PluginJson plugin_json{std::string(kPlugin),
                               version,
                               "Skills managed by your organisation through Veltranquist.",
                               "./skills/",
                               {std::string(kDisplayName)}};
  return write_shared("write plugin.json", manifest_dir / "plugin.json",
                      veltranquist_json::to_string_pretty(plugin_json));
}

// Codex's older installed copies; one that will not go only costs disk space.
void prune_cache(const Path& home, const std::string& version) {
  std::error_code ec;
  // On a first install the cache folder does not exist: opening it sets `ec` and the loop is
  // skipped.
  for (std::filesystem::directory_iterator it(plugin_cache_dir(home), ec), end; !ec && it != end; it.increment(ec)) {
    // Plain files are left alone, as is the folder named after the wanted version.
    if (it->path().filename() == version || !it->is_directory(ec)) continue;
    // A separate error code, so a folder that cannot be removed does not end the loop for the
    // others.
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
    if (rm) {
      obs::debug(kTarget, "leaving stale codex plugin cache dir",
                 {{"error", rm.message()}, {"path", it->path().string()}});
    }
  }
}

}  // namespace

const CodexSync& CodexSync::instance() {
  static const CodexSync writer;
  return writer;
}

// Safe to repeat: with nothing changed, neither the source nor the cached copy is rewritten, and
// config.toml is written only if its text differs.
host_sync::ApplyResult CodexSync::apply_in(const Path& home, const SignedManifest& manifest,
                                           const proxy::LoopbackEndpoint& loopback) {
  HostSyncReport report;
  // Looks at all skills, not just those for Codex. A manifest with skills only for other hosts
  // still installs the plugin, with an empty skills folder.
  if (manifest.skills.empty() && manifest.managed_mcp_servers.empty()) {
    if (auto r = clear_in(home, loopback); !r) return std::unexpected(std::move(r.error()));
    return report;
  }
  auto version = bundle_version(loopback, manifest);
  if (!version) return std::unexpected(std::move(version.error()));
  const Path plugin = managed_plugin_dir(home);
  std::error_code ec;
  // Both files must be there: plugin.json alone can match while marketplace.json has been deleted.
  // An error from the file test counts as absent.
  const bool current =
      installed_bundle_version(plugin) == *version &&
      std::filesystem::is_regular_file(marketplace_root(home) / ".agents" / "plugins" / "marketplace.json", ec);
  if (!current) {
    if (auto r = rebuild_source(home, manifest, *version); !r) return std::unexpected(std::move(r.error()));
  }
  prune_cache(home, *version);
  // The folder name has to be the version, because prune_cache keeps only the folder of that name.
  const Path installed = plugin_cache_dir(home) / *version;
  if (installed_bundle_version(installed) != *version) {
    // copy_tree leaves extra files in place, so remains of an earlier copy are cleared first.
    if (auto r = remove_tree("clear cache install", installed); !r) return std::unexpected(std::move(r.error()));
    if (auto r = copy_tree(plugin, installed); !r) return std::unexpected(std::move(r.error()));
  }
  // Runs even when the plugin is current, since the version does not cover the bearer or the
  // user's own edits. Keys removed by hand come back here.
  if (auto r = edit_config_toml(home, loopback, true, manifest.managed_mcp_servers, report); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return report;
}

std::expected<void, host_sync::ApplyError> CodexSync::clear_in(const Path& home,
                                                               const proxy::LoopbackEndpoint& loopback) {
  // Folders go before the config keys; if removing them fails, config.toml is not edited.
  if (auto r = remove_managed_dirs(home); !r) return r;
  // Warnings are only added while servers are being declared, so a clear has none to lose.
  HostSyncReport unused;
  return edit_config_toml(home, loopback, false, {}, unused);
}

// Nothing is awaited here, so once started the file work runs to its end without yielding.
host_sync::Task<host_sync::ApplyResult> CodexSync::apply(const host_sync::ApplyContext& ctx) const {
  co_return apply_in(codex_home(), ctx.manifest, ctx.loopback);
}

std::expected<void, host_sync::ApplyError> CodexSync::clear(const host_sync::ApplyContext& ctx) const {
  return clear_in(codex_home(), ctx.loopback);
}

}  // namespace veltranquist_bridge::integration::codex
