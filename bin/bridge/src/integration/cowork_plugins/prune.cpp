/*
 * Lists the folders of a marketplace directory and keeps those whose names are missing from the
 * manifest's plugin ids; it deletes nothing itself.
 */
#include <veltranquist_bridge/integration/cowork_plugins/prune.hpp>

#include <algorithm>
#include <system_error>

#include <veltranquist_bridge/sysproc.hpp>

namespace veltranquist_bridge::integration::cowork_plugins::prune {

namespace fs = std::filesystem;

std::vector<std::string> orphan_names(const fs::path& marketplace_dir, const std::vector<std::string>& plugin_ids) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(marketplace_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is never reported.
    if (!fs::is_directory(it->symlink_status(type_ec)) || type_ec) continue;
    std::string name = it->path().filename().string();
    // A name changed by the lossy conversion was not valid UTF-8.
    if (sysproc::utf8_lossy(name) != name || name.starts_with('.')) continue;
    if (std::find(plugin_ids.begin(), plugin_ids.end(), name) != plugin_ids.end()) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veltranquist_bridge::integration::cowork_plugins::prune
