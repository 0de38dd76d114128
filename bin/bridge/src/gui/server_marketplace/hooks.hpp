#pragma once
// The hooks list of the marketplace: a plugin's command hooks one by one, and
// its HTTP hooks (the bridge's own governance and tracking) summed up in one
// item. A hooks document that cannot be read gives no items.
#include <filesystem>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/gui/server_marketplace/types.hpp>

namespace veltranquist_bridge::gui::server_marketplace::hooks {

using Path = std::filesystem::path;

// The items of "hooks.json" in `dir`; none when it cannot be read.
std::vector<MarketplaceItem> list_hooks(const Path& dir);

// The governance summary (when there are HTTP hooks), then the command hooks
// sorted by name; none when `bytes` is no hooks document.
std::vector<MarketplaceItem> hook_items(std::string_view bytes, const Path& path);

}  // namespace veltranquist_bridge::gui::server_marketplace::hooks
