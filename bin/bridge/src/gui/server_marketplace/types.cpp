/*
 * Implements the marketplace record parts that need code of their own: writing the extra, starting
 * an item and sorting by name.
 */
#include <veltranquist_bridge/gui/server_marketplace/types.hpp>

#include <algorithm>

namespace veltranquist_bridge::gui::server_marketplace::types {

void vq_json_write(veltranquist_json::Writer& w, const MarketplaceExtra& extra) {
  std::visit(
      [&](const auto& content) {
        // An unset extra becomes null, so the item's required "extra" member still has a value.
        if constexpr (std::is_same_v<std::decay_t<decltype(content)>, std::monostate>)
          w.null();
        else
          veltranquist_json::write_value(w, content);
      },
      extra.value);
}

void vq_json_read(veltranquist_json::tag<MarketplaceExtra>, const veltranquist_json::Value& v, MarketplaceExtra&) {
  v.fail("marketplace extras are written only");
}

MarketplaceItemBuilder MarketplaceItem::builder(std::string id, std::string path) {
  MarketplaceItem item;
  // Copied before the id is moved away on the next line; swapped, the name would come from a
  // moved-from string.
  item.name = id;
  item.id = std::move(id);
  item.path = std::move(path);
  return MarketplaceItemBuilder(std::move(item));
}

MarketplaceItemBuilder& MarketplaceItemBuilder::provenance(std::optional<std::string> version,
                                                           std::optional<std::string> author,
                                                           std::optional<std::string> homepage) {
  item.version = std::move(version);
  item.author = std::move(author);
  item.homepage = std::move(homepage);
  return *this;
}

// Items with equal names keep their incoming order, so sorting again changes nothing.
void sort_by_name(std::vector<MarketplaceItem>& items) { std::ranges::stable_sort(items, {}, &MarketplaceItem::name); }

}  // namespace veltranquist_bridge::gui::server_marketplace::types
