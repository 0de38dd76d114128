/*
 * Compares what sync left on disk with what Cowork needs in order to load it. Two checks start
 * from synced_plugin_ids over the org-plugins folder: one looks each id up in the enabled map of
 * the active session's settings, the other reads each plugin's own manifest. The third walks the
 * sessions root for the folder named by kPersonalSession. The checks share no state and write
 * nothing, so they can run in any order.
 */
#include <veltranquist_bridge/cli/doctor/cowork.hpp>

#include <algorithm>
#include <system_error>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/config/paths.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/integration/claude_code_cli/layout.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/emit.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/resolve.hpp>
#include <veltranquist_bridge/integration/cowork_plugins/settings.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::cli::doctor::cowork {

namespace fs = std::filesystem;
namespace cp = integration::cowork_plugins;

namespace {

std::string slug() { return std::string(brand::get().slug); }

// Reads the entry's own type without following links, so a symbolic link to a folder does not
// count, nor does an entry whose status cannot be read.
bool own_dir(const fs::directory_entry& e) {
  std::error_code ec;
  const auto status = e.symlink_status(ec);
  return !ec && fs::is_directory(status);
}

}  // namespace

std::vector<std::string> synced_plugin_ids(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Listing errors go to `ec` instead of being thrown. One that strikes midway ends the loop and
  // keeps the names gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || !sysproc::is_valid_utf8(name) || !own_dir(*it)) continue;
    out.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the messages, and the plugin that fails first,
  // the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// Each early return names the first thing that is absent, in the order a user would supply it: a
// session, synced plugins, then the settings file. Only after that are the plugins compared.
std::optional<Check> check_cowork_enable() {
  constexpr std::string_view kLabel = "cowork enable";
  if (!config::paths::cowork3p_sessions_root()) return std::nullopt;
  auto target = cp::resolve::resolve_target();
  if (!target) return Check::fail(kLabel, target.error().message());
  // Resolving worked but found no session, which is a warning; an error while resolving is the
  // failure above.
  if (!*target)
    return Check::warn(kLabel, "no active Cowork session detected — open Claude Cowork at least once before sync");
  const fs::path settings = cp::emit::settings_path(**target);
  const auto ids = synced_plugin_ids(config::paths::org_plugins_effective().path);
  if (ids.empty()) return Check::warn(kLabel, "no synced plugin dirs found — run `" + slug() + " sync`");
  auto text = fsutil::read_optional(settings);
  if (!text || !*text) return Check::warn(kLabel, settings.string() + " not yet written — run `" + slug() + " sync`");
  // Points into `doc`, which must therefore stay alive through the loop below. It stays null when
  // the settings are not valid JSON or hold no such object, and then each plugin is reported as
  // missing.
  const boost::json::object* enabled = nullptr;
  auto doc = veltranquist_json::parse_raw(**text);
  if (doc && doc->is_object()) {
    if (const auto* v = doc->as_object().if_contains(cp::settings::kEnabledPlugins); v && v->is_object())
      enabled = &v->as_object();
  }
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    const std::string key = integration::claude_code_cli::layout::plugin_key(id, cp::kMarketplace);
    const boost::json::value* v = enabled ? enabled->if_contains(key) : nullptr;
    // Only a literal `true` counts as enabled; an absent key, `false` or the string "true" all put
    // the key on the list.
    if (!v || !v->is_bool() || !v->as_bool()) missing.push_back(key);
  }
  if (!missing.empty())
    return Check::fail(kLabel, join(missing, ", ") + " not set in " + settings.string() +
                                   " — Cowork will not load those synced plugins");
  return Check::ok(kLabel, std::to_string(ids.size()) + " plugin(s) enabled in " + settings.string());
}

// Stops at the first plugin with a problem, in sorted order, so repairing one may bring the next
// to light on the following run.
std::optional<Check> check_plugin_installation_preference() {
  constexpr std::string_view kLabel = "plugin auto-install";
  if (!config::paths::cowork3p_sessions_root()) return std::nullopt;
  const fs::path org = config::paths::org_plugins_effective().path;
  if (org.empty()) return Check::warn(kLabel, "no org-plugins location resolvable");
  const auto ids = synced_plugin_ids(org);
  if (ids.empty())
    return Check::warn(kLabel, "no synced plugin dirs under " + org.string() + " — run `" + slug() + " sync`");
  for (const auto& id : ids) {
    const fs::path manifest = org / id / ".claude-plugin" / "plugin.json";
    const std::string m = manifest.string();
    auto text = fsutil::read_optional(manifest);
    if (!text || !*text) return Check::fail(kLabel, m + " not present");
    auto probe = veltranquist_json::from_str<PluginManifestProbe>(**text);
    if (!probe) return Check::fail(kLabel, m + ": invalid JSON");
    const auto& pref = probe->installation_preference;
    if (!pref) {
      return Check::fail(kLabel,
                         m + ": installationPreference is missing — Cowork will default to \"available\" (manual "
                             "install, owner-gated)");
    }
    // The only two values that let the loop go on. `available` gets its own message below because
    // it is valid but leaves the install to the user, whereas other values are not recognised.
    if (*pref == "required" || *pref == "auto_install") continue;
    if (*pref == "available") {
      return Check::fail(kLabel, m + ": installationPreference=available — Cowork will require a manual install click, "
                                     "which surfaces \"Contact an organization owner\" under MDM");
    }
    return Check::fail(kLabel,
                       m + ": installationPreference=" + *pref + " is not one of required|auto_install|available");
  }
  return Check::ok(kLabel,
                   std::to_string(ids.size()) + " plugin(s) carry installationPreference=required|auto_install");
}

// Looks two levels down, `root/<folder>/<folder>`, and counts the inner folders. For example, two
// outer folders with one and two inner ones give a count of 3, and a single inner name equal to
// the constant is enough to pass.
Check check_personal_session_sentinel_in(const fs::path& root) {
  constexpr std::string_view kLabel = "personal-session sentinel";
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return Check::warn(kLabel, root.string() + " not present — open Cowork at least once");
  std::size_t count = 0;
  bool found = false;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!own_dir(*it)) continue;
    // A separate error code per outer folder: one that cannot be listed ends only its own walk,
    // while a shared code would also stop the outer loop.
    std::error_code inner;
    for (fs::directory_iterator jt(it->path(), inner), jend; !inner && jt != jend; jt.increment(inner)) {
      if (!own_dir(*jt)) continue;
      ++count;
      found = found || jt->path().filename() == cp::kPersonalSession;
    }
  }
  const std::string constant(cp::kPersonalSession);
  // Tested before the failure below, since with nothing to compare a missing match says nothing
  // about the constant.
  if (count == 0) return Check::warn(kLabel, root.string() + " has no org session dirs yet — open Cowork to bootstrap");
  if (found)
    return Check::ok(kLabel, constant + " present under " + root.string() +
                                 " — bridge resolver matches Cowork's hard-coded constant");
  return Check::fail(kLabel,
                     std::to_string(count) + " Cowork org dir(s) under " + root.string() +
                         " but none matches PERSONAL_SESSION_UUID (" + constant +
                         ") — Cowork may have bumped the constant; update bin/bridge/src/cowork_compat to whatever "
                         "literal Cowork now hard-codes (search app.asar for the new value)");
}

std::optional<Check> check_personal_session_sentinel() {
  auto root = config::paths::cowork3p_sessions_root();
  if (!root) return std::nullopt;
  return check_personal_session_sentinel_in(*root);
}

}  // namespace veltranquist_bridge::cli::doctor::cowork
