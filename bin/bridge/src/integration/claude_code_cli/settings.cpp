/*
 * Brings Claude Code's user settings in line with what a run mirrored, and gathers the plugin
 * dependencies that reach beyond the mirrored marketplaces. `collect` turns the manifests of
 * staged plugins into `ForeignRefs`, `extend` joins those of several marketplaces, and
 * `merge_settings` edits the settings in memory, handing the foreign part to `apply_settings`.
 * Whatever is withdrawn is looked up in `previous`, so callers must pass the record of the last
 * run, not the one being built. `sync_skill_budget` stands apart, with its own recorded value and
 * its own pair of settings files.
 */
#include <veltranquist_bridge/integration/claude_code_cli/settings.hpp>

#include <algorithm>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_policy.hpp>
#include <veltranquist_bridge/install/mdm/claude_code_settings.hpp>
#include <veltranquist_bridge/integration/json_io.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::integration::claude_code_cli::settings {

using config::cat;
namespace mdm = install::mdm;

namespace {

constexpr std::string_view kLog = "bridge::claude-code-cli";

// Boost.JSON takes its own string view type. The result only points at the caller's characters, so
// it must not outlive them.
boost::json::string_view sv(std::string_view s) { return {s.data(), s.size()}; }

// The nesting is deliberate: the result is {"source": {"source": "directory", "path": ...}}, where
// the outer key holds the description and the inner one names its kind.
boost::json::object directory_source(const Path& folder) {
  boost::json::object source;
  source["source"] = "directory";
  source["path"] = json_io::path_text(folder);
  boost::json::object entry;
  entry["source"] = std::move(source);
  return entry;
}

ApplyError budget_error(mdm::MdmError e) {
  auto source = e.source_message();
  return ApplyError::Step{"claude code skill listing budget", {e.message(), std::move(source)}};
}

}  // namespace

void ForeignRefs::extend(const ForeignRefs& other) {
  // The set drops duplicate keys by itself; the list has to be searched, and keeps its entries in
  // the order they were first seen.
  keys.insert(other.keys.begin(), other.keys.end());
  for (const auto& m : other.external_marketplaces)
    if (std::find(external_marketplaces.begin(), external_marketplaces.end(), m) == external_marketplaces.end())
      external_marketplaces.push_back(m);
}

std::vector<std::string> ForeignRefs::external_names() const {
  std::vector<std::string> out;
  for (const auto& m : external_marketplaces) out.push_back(m.name);
  return out;
}

Result<> apply_settings(boost::json::object& settings, const Path& path, const marketplace::Owned& previous,
                        const ForeignRefs& refs) {
  auto enabled = json_io::object_entry(settings, path, "enabledPlugins");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // Only keys recorded earlier and no longer wanted are erased. With A and B recorded and B and C
  // wanted, A goes and B and C are set to true.
  for (const auto& key : previous.dependency_keys)
    if (!refs.keys.contains(key)) (*enabled)->erase(sv(key));
  for (const auto& key : refs.keys) (**enabled)[sv(key)] = true;

  // Adding a member can move a Boost.JSON object's storage, so `enabled` must not be used after
  // this call.
  auto known = json_io::object_entry(settings, path, "extraKnownMarketplaces");
  if (!known) return std::unexpected(std::move(known.error()));
  const auto names = refs.external_names();
  // Compared by name alone: a marketplace that stays but changes its source is not erased here,
  // its entry is replaced below.
  for (const auto& name : previous.external_marketplaces)
    if (std::find(names.begin(), names.end(), name) == names.end()) (*known)->erase(sv(name));
  for (const auto& m : refs.external_marketplaces) {
    boost::json::object entry;
    entry["source"] = external::to_json(m.source);
    (**known)[sv(m.name)] = std::move(entry);
  }
  return {};
}

Result<> merge_settings(const std::vector<Mirrored>& mirrored, const std::vector<std::string>& stale,
                        const marketplace::Owned& previous, const ForeignRefs& refs) {
  auto path = config::paths::claude_cli_settings_path();
  if (!path) return {};
  auto read = json_io::read_object(*path);
  if (!read) return std::unexpected(std::move(read.error()));
  boost::json::object settings = std::move(*read);
  // Kept for two later questions: whether anything changed at all, and whether an object that ends
  // up empty was already empty when read.
  const boost::json::object as_read = settings;

  auto enabled = json_io::object_entry(settings, *path, "enabledPlugins");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  for (const auto& id : stale) marketplace::strip_marketplace_keys(**enabled, id, {});
  for (const auto& m : mirrored) {
    // Stripping before enabling clears plugins that have left the marketplace, while those
    // received in this run are set to true again.
    marketplace::strip_marketplace_keys(**enabled, m.id, m.plugins);
    for (const auto& p : m.plugins) (**enabled)[layout::plugin_key(p, m.id)] = true;
  }
  if (auto r = apply_settings(settings, *path, previous, refs); !r) return r;

  auto known = json_io::object_entry(settings, *path, "extraKnownMarketplaces");
  if (!known) return std::unexpected(std::move(known.error()));
  for (const auto& id : stale) (*known)->erase(sv(id));
  // Failing this late does no harm to the file, since so far only the copy in memory has been
  // edited.
  auto plugins = config::paths::claude_cli_plugins_dir();
  if (!plugins) {
    return std::unexpected(ApplyError::Io{"resolve the Claude Code plugins directory for extraKnownMarketplaces",
                                          fsutil::IoError::other("no home directory")});
  }
  for (const auto& m : mirrored) (**known)[sv(m.id)] = directory_source(layout::marketplace_dir(*plugins, m.id));

  // An object the bridge added, or emptied of its own entries, goes with them:
  // the user never had it, or had nothing in it but the bridge's.
  for (const char* key : {"enabledPlugins", "extraKnownMarketplaces"}) {
    auto it = settings.find(key);
    if (it == settings.end() || !it->value().is_object() || !it->value().as_object().empty()) continue;
    // An object that was already an empty {} in the file stays. One that was absent, or held
    // entries and has now lost them all, is erased.
    const auto* read = as_read.if_contains(key);
    if (read == nullptr || (read->is_object() && !read->as_object().empty())) settings.erase(it);
  }
  // Boost.JSON compares objects without regard to key order, so erasing a key and adding it back
  // does not count as a change.
  if (settings == as_read) return {};
  return json_io::write_object(*path, settings);
}

std::optional<veltranquist_models::bridge::plugin_bundle::PluginManifest> read_plugin_manifest(const Path& plugin) {
  for (const Path& candidate : {plugin / ".claude-plugin" / "plugin.json", plugin / "claude-plugin" / "plugin.json"}) {
    auto text = fsutil::read_optional_bytes(candidate);
    // Only an absent file leads on to the second candidate. A first file that cannot be read or
    // parsed ends the search, so the second never stands in for it.
    if (text && !*text) continue;
    if (!text) {
      obs::warn(kLog, "plugin manifest is unreadable; its dependencies are not collected",
                {{"path", candidate.string()}, {"error", text.error().message()}});
      return std::nullopt;
    }
    auto manifest = veltranquist_models::bridge::plugin_bundle::read_manifest(**text);
    if (!manifest) {
      obs::warn(kLog, "plugin manifest does not parse; its dependencies are not collected",
                {{"path", candidate.string()}, {"error", manifest.error().message()}});
      return std::nullopt;
    }
    return std::move(*manifest);
  }
  return std::nullopt;
}

ForeignRefs collect(const layout::HostMarketplace& marketplace, const std::vector<Path>& plugin_folders,
                    const std::vector<std::string>& mirrored_ids) {
  ForeignRefs refs;
  refs.external_marketplaces = marketplace.external_marketplaces;
  for (const auto& folder : plugin_folders) {
    auto manifest = read_plugin_manifest(folder);
    if (!manifest) continue;
    for (const auto& dep : manifest->dependencies) {
      // A dependency that names no marketplace means the one its plugin belongs to.
      const std::string target = dep.marketplace().value_or(marketplace.id);
      if (target == marketplace.id) {
        const bool passes_through =
            std::any_of(marketplace.external_plugins.begin(), marketplace.external_plugins.end(),
                        [&](const auto& p) { return p.name == dep.name(); });
        // Within the plugin's own marketplace only external plugins are recorded as foreign; the
        // mirrored ones are enabled by `merge_settings` through their `Mirrored` entry.
        if (passes_through) refs.keys.insert(layout::plugin_key(dep.name(), target));
        continue;
      }
      // Plugins of a marketplace in `mirrored_ids` are not foreign either: recording them here
      // would enable them whether or not they were mirrored.
      if (std::find(mirrored_ids.begin(), mirrored_ids.end(), target) != mirrored_ids.end()) continue;
      refs.keys.insert(layout::plugin_key(dep.name(), target));
    }
  }
  return refs;
}

Result<> sync_skill_budget(std::optional<std::uint32_t> budget) {
  // The old value and both paths are obtained before either file is touched, so a failure to
  // resolve one leaves both as they were.
  auto recorded = mdm::claude_code_policy::read_recorded_budget();
  if (!recorded) return std::unexpected(budget_error(std::move(recorded.error())));
  auto standalone = mdm::claude_code_settings::standalone_settings_path();
  if (!standalone) return std::unexpected(budget_error(mdm::MdmError::Resolve{"the user's config directory"}));
  auto managed = mdm::claude_code_settings::managed_settings_path();
  if (!managed) return std::unexpected(budget_error(mdm::MdmError::Resolve{"the managed settings path"}));
  std::vector<std::string> lines;
  for (const auto& [target, is_managed] : {std::pair{*standalone, false}, std::pair{*managed, true}}) {
    auto line = mdm::claude_code_policy::apply_skill_budget(target, *recorded, budget, is_managed);
    if (!line) return std::unexpected(budget_error(std::move(line.error())));
    if (*line) lines.push_back(std::move(**line));
  }
  // Recorded only after both files were handled. If either fails, the old record stays and the
  // next run again starts from it. No budget means the record is forgotten rather than set to
  // zero.
  auto recorded_now = budget ? mdm::claude_code_policy::write_recorded_budget(*budget)
                             : mdm::claude_code_policy::forget_recorded_budget();
  if (!recorded_now) return std::unexpected(budget_error(std::move(recorded_now.error())));
  for (const auto& line : lines) obs::info(kLog, "skill listing budget", {{"detail", line}});
  return {};
}

}  // namespace veltranquist_bridge::integration::claude_code_cli::settings
