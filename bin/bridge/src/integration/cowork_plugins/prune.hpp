#pragma once
// Plugins of the bridge's Cowork marketplace that the manifest no longer carries.
#include <filesystem>
#include <string>
#include <vector>

namespace veltranquist_bridge::integration::cowork_plugins::prune {

// The marketplace's plugin folders (own type, UTF-8 names, no leading ".")
// that are not among `plugin_ids`, sorted by bytes; none when it cannot be listed.
std::vector<std::string> orphan_names(const std::filesystem::path& marketplace_dir,
                                      const std::vector<std::string>& plugin_ids);

}  // namespace veltranquist_bridge::integration::cowork_plugins::prune
