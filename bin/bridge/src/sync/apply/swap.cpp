/*
 * Replaces an installed plugin folder through renames. promote_staged clears an old backup, sets
 * the installed folder aside, lands the staged one and then deletes the backup; if landing fails,
 * roll_back returns the old folder. The renames go through the function passed in, so the failure
 * paths can be driven on purpose. The order matters: the backup may go only once the new folder is
 * confirmed.
 */
#include <veltranquist_bridge/sync/apply/swap.hpp>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sync/apply/node_deps.hpp>

namespace veltranquist_bridge::sync::apply::swap {

namespace {

using config::cat;
using Path = std::filesystem::path;

constexpr std::string_view kTarget = "veltranquist_bridge::sync::apply::swap";

fsutil::IoError io(std::error_code ec) { return fsutil::IoError(ec, ec.message()); }

bool is_dir(const Path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Returns nothing, because the caller reports the landing error that led here. If moving back
// fails too, the plugin stays at the backup path, which the log names.
void roll_back(const Path& backup, const Path& target, std::string_view plugin_id, Rename rename) {
  if (auto ec = rename(backup, target); ec) {
    obs::error(kTarget, "promotion failed and the installed plugin could not be moved back",
               {{"plugin_id", std::string(plugin_id)}, {"error", ec.message()}, {"displaced", backup.string()}});
    return;
  }
  obs::warn(kTarget, "promotion failed; the installed plugin was restored", {{"plugin_id", std::string(plugin_id)}});
}

// The staging folder may sit on another file system than the plugins folder
// (XDG_STATE_HOME and XDG_DATA_HOME on different mounts), where a rename fails
// with EXDEV. The staged copy is then copied beside the target first, so the
// swap itself stays one rename within the plugins folder.
std::error_code land(const Path& staged, const Path& target, Rename rename) {
  auto ec = rename(staged, target);
  // Any other result, success included, is final; only a cross-device failure goes on to the copy.
  if (ec != std::errc::cross_device_link) return ec;
  Path beside = target;
  beside.replace_filename("." + target.filename().string() + ".new");
  std::error_code rm;
  // Clears what an interrupted copy left behind, since the new copy would otherwise mix with it or
  // fail on existing files.
  std::filesystem::remove_all(beside, rm);
  std::filesystem::copy(staged, beside,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  // Runs only after a complete copy, so a half-copied folder never takes the target's name.
  if (!ec) ec = rename(beside, target);
  if (ec) {
    std::filesystem::remove_all(beside, rm);
    return ec;
  }
  // The plugin has landed by now, so failing to delete the staged original is ignored.
  std::filesystem::remove_all(staged, rm);
  return {};
}

}  // namespace

std::error_code system_rename(const Path& from, const Path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  return ec;
}

// For "/p/foo" this gives "/p/.foo.old", in the same folder, so setting aside is a plain rename.
Path backup_path(const Path& target) {
  Path out = target;
  out.replace_filename("." + target.filename().string() + ".old");
  return out;
}

std::expected<bool, ApplyError> promote_staged(const Path& staged, const Path& target, std::string_view plugin_id,
                                               Rename rename) {
  const Path backup = backup_path(target);
  std::error_code ec;
  // A directory cannot be renamed onto a non-empty one, so a leftover backup would block the step
  // that sets the installed copy aside.
  std::filesystem::remove_all(backup, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(host_sync::error::io_error("remove leftover", backup, io(ec)));

  const auto landing_failed = [&] {
    return ApplyError::Io{cat("promote staged ", plugin_id),
                          fsutil::IoError::other("promoted plugin directory did not land")};
  };
  std::error_code exists_ec;
  // symlink_status does not follow links, so even a dangling link at the target counts as
  // installed and is set aside.
  if (!std::filesystem::exists(std::filesystem::symlink_status(target, exists_ec))) {
    if (auto r = land(staged, target, rename); r)
      return std::unexpected(ApplyError::Io{cat("promote staged ", plugin_id), io(r)});
    // There is no earlier copy here, hence nothing to roll back.
    if (!is_dir(target)) return std::unexpected(landing_failed());
    return false;
  }

  // A failure here has moved nothing, so no rollback is needed.
  if (auto r = rename(target, backup); r)
    return std::unexpected(ApplyError::Io{cat("set aside installed ", plugin_id), io(r)});
  if (auto r = land(staged, target, rename); r) {
    roll_back(backup, target, plugin_id, rename);
    return std::unexpected(ApplyError::Io{cat("promote staged ", plugin_id), io(r)});
  }
  if (!is_dir(target)) {
    // Whatever landed is not a plugin folder; it goes so the old copy can return.
    std::error_code rm;
    std::filesystem::remove_all(target, rm);
    roll_back(backup, target, plugin_id, rename);
    return std::unexpected(landing_failed());
  }
  // Needs both folders, so it has to run before the backup is deleted.
  node_deps::carry_over(backup, target);
  std::filesystem::remove_all(backup, ec);
  // The new plugin is already in place here; the error concerns only the old copy, which the next
  // promotion tries to remove first.
  if (ec) return std::unexpected(host_sync::error::io_error("remove displaced", backup, io(ec)));
  return true;
}

}  // namespace veltranquist_bridge::sync::apply::swap
