// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/apply/plugin.hpp>

#include <set>
#include <system_error>

#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/apply/stamp.hpp>
#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::sync::apply::plugin {

namespace {

using Path = std::filesystem::path;

fsutil::IoError io(std::error_code ec) { return fsutil::IoError(ec, ec.message()); }

// A stamp in the metadata folder is what marks a plugin folder as the bridge's own. A failed
// lookup counts as no stamp, so that folder is left alone.
bool has_stamp(const Path& metadata_dir, std::string_view name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(stamp::stamp_path(metadata_dir, name), ec);
}

}  // namespace

// The id and folder are taken by value so that they live in the coroutine frame while the blocking
// job uses the folder by reference. A failed install comes back as an ordinary Failed value; only
// an exception becomes an ApplyError.
runtime::Task<std::expected<node_deps::NodeInstall, ApplyError>> install_node_packages(runtime::Runtime& rt,
                                                                                       std::string plugin_id,
                                                                                       Path folder) {
  node_deps::NodeInstall result;
  try {
    result = co_await runtime::spawn_blocking(rt, [&] { return node_deps::install(folder); });
  } catch (const std::exception& e) {
    co_return std::unexpected(ApplyError(
        ApplyError::Io{config::cat("run the Node install for ", plugin_id), fsutil::IoError::other(e.what())}));
  }
  if (const auto* done = std::get_if<node_deps::Installed>(&result))
    obs::info("bridge::sync::node", "installed the plugin's Node packages from its lockfile",
              {{"plugin_id", plugin_id}, {"tool", done->tool}});
  co_return result;
}

// Walks the plugins folder and removes what belongs to the bridge but is no longer wanted,
// returning the removed folder names. Names that are not valid UTF-8, plain files and folders
// without proof of ownership stay.
std::expected<std::vector<std::string>, ApplyError> remove_stale_plugins(
    const Path& plugins_dir, const Path& metadata_dir, const SignedManifest& manifest,
    auth::plugin_oauth::PluginTokenCache* hook_tokens) {
  // The transparent comparison lets the string_view base below be looked up without building a
  // string.
  std::set<std::string, std::less<>> keep;
  for (const auto& p : manifest.plugins) keep.insert(p.id.as_str());

  std::error_code ec;
  std::filesystem::directory_iterator it(plugins_dir, ec);
  if (ec) return std::unexpected(host_sync::error::io_error("enumerate", plugins_dir, io(ec)));
  std::vector<std::string> removed;
  std::vector<std::string> stamped;  // removed folders whose stamps go too
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(host_sync::error::io_error("enumerate", plugins_dir, io(ec)));
    const std::string name = it->path().filename().string();
    if (!sysproc::is_valid_utf8(name) || keep.contains(name)) continue;
    std::error_code dir_ec;
    if (!std::filesystem::is_directory(it->path(), dir_ec)) continue;
    // Only the bridge's own folders go: a stamped plugin, or the backup a failed
    // promotion of one left behind (".<id>.old"; "<id>.old" from earlier builds).
    // No other hidden folder is the bridge's.
    const bool hidden = name.starts_with(".");
    const bool own = !hidden && has_stamp(metadata_dir, name);
    bool leftover = false;
    // Both ".foo.old" and "foo.old" give the base "foo", and a bare ".old" gives an empty base and
    // stays. A backup goes even when plugin foo itself is kept.
    if (!own && name.ends_with(".old")) {
      std::string_view base = std::string_view(name).substr(0, name.size() - 4);
      if (hidden && !base.empty()) base.remove_prefix(1);
      leftover = !base.empty() && (keep.contains(base) || has_stamp(metadata_dir, base));
    }
    if (!own && !leftover) continue;
    std::error_code rm;
    // is_directory follows links, so a link to a folder gets this far. Only the link is removed,
    // not its target.
    if (std::filesystem::is_symlink(it->path(), rm))
      std::filesystem::remove(it->path(), rm);
    else
      std::filesystem::remove_all(it->path(), rm);
    if (rm) return std::unexpected(host_sync::error::io_error("remove stale", name, io(rm)));
    removed.push_back(name);
    if (own) stamped.push_back(name);
  }
  // Stamps are cleared after the walk because the backup test relies on them. If foo's stamp went
  // with its folder, a ".foo.old" met later would no longer be recognised.
  for (const auto& name : stamped)
    if (auto cleared = stamp::clear(metadata_dir, name); !cleared) return std::unexpected(cleared.error());
  // The cache is optional; a null pointer skips this step.
  if (hook_tokens != nullptr)
    for (const auto& name : removed) hook_tokens->invalidate_plugin(name);
  return removed;
}

}  // namespace veltranquist_bridge::sync::apply::plugin
