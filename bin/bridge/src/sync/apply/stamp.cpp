/*
 * Keeps one JSON record per plugin of what was installed and where. claim writes a placeholder
 * before a folder is replaced, write stores the full stamp, current decides whether a plugin can
 * be skipped, and clear removes the record. Doubt in current counts as "not current", which costs
 * a new fetch and not an error.
 */
#include <veltranquist_bridge/sync/apply/stamp.hpp>

#include <system_error>

#include <veltranquist_bridge/config/text_cat.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::sync::apply::stamp {

using Path = std::filesystem::path;

Path stamp_path(const Path& metadata_dir, std::string_view plugin_id) {
  return metadata_dir / "plugin-stamps" / (std::string(plugin_id) + ".json");
}

std::optional<PluginStamp> current(const Path& metadata_dir, const Path& plugins_dir, const PluginEntry& plugin) {
  std::error_code ec;
  // The stamp lives outside the plugin folder, so it can outlast it; without this check a deleted
  // plugin would pass as installed.
  if (!std::filesystem::is_directory(plugins_dir / plugin.id.as_str(), ec)) return std::nullopt;
  auto text = fsutil::read_optional_bytes(stamp_path(metadata_dir, plugin.id.as_str()));
  // An unreadable stamp is treated like a missing one.
  if (!text || !*text) return std::nullopt;
  auto stamp = veltranquist_json::from_str<PluginStamp>(**text);
  if (!stamp) return std::nullopt;
  if (stamp->sha256 != plugin.sha256.as_str()) return std::nullopt;
  // Compares paths by element and not on disk, so "/p/plugins/" and "/p/plugins" differ.
  if (Path(stamp->root) != plugins_dir) return std::nullopt;
  return std::move(*stamp);
}

std::expected<void, ApplyError> write(const Path& metadata_dir, std::string_view plugin_id, const PluginStamp& stamp) {
  const Path path = stamp_path(metadata_dir, plugin_id);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(host_sync::error::io_error("create", path.parent_path(), fsutil::IoError(ec, ec.message())));
  // The root goes into a JSON string, which has to be valid UTF-8, while a POSIX path may hold
  // other bytes.
  if (!sysproc::is_valid_utf8(stamp.root))
    return std::unexpected(ApplyError::Serialize{config::cat("sync stamp for ", plugin_id), "root path is not UTF-8"});
  if (auto w = fsutil::atomic_write_0644(path, veltranquist_json::to_string(stamp)); !w)
    return std::unexpected(host_sync::error::io_error("write", path, w.error()));
  return {};
}

std::expected<void, ApplyError> clear(const Path& metadata_dir, std::string_view plugin_id) {
  const Path path = stamp_path(metadata_dir, plugin_id);
  std::error_code ec;
  // remove returns false without an error when there was no file, so clearing twice succeeds.
  if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(host_sync::error::io_error("remove", path, fsutil::IoError(ec, ec.message())));
  return {};
}

// Overwrites the earlier stamp, so its digest and server names are gone until write stores new
// ones.
std::expected<void, ApplyError> claim(const Path& metadata_dir, std::string_view plugin_id, const Path& plugins_dir) {
  return write(metadata_dir, plugin_id, PluginStamp{"", plugins_dir.string(), {}});
}

}  // namespace veltranquist_bridge::sync::apply::stamp
