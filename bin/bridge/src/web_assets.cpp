#include <veltranquist_bridge/web_assets.hpp>

#include <algorithm>
#include <vector>

namespace veltranquist_bridge::web_assets {

namespace {

std::vector<Asset> build_table() {
  std::vector<Asset> assets;
  for (const embedded::Row* row = embedded::rows; row->bytes != nullptr; ++row) {
    assets.push_back(Asset{row->path, std::string_view(reinterpret_cast<const char*>(row->bytes->data),
                                                       row->bytes->size)});
  }
  // The generator sorts already; sorting here keeps lookups right regardless.
  std::ranges::sort(assets, {}, &Asset::path);
  return assets;
}

}  // namespace

std::span<const Asset> table() {
  static const std::vector<Asset> assets = build_table();
  return assets;
}

std::optional<std::string_view> find(std::string_view path) {
  const auto assets = table();
  const auto it = std::ranges::lower_bound(assets, path, {}, &Asset::path);
  if (it == assets.end() || it->path != path) {
    return std::nullopt;
  }
  return it->body;
}

}  // namespace veltranquist_bridge::web_assets
