/*
 * Keeps menus, the status item and the menu bar as plain in-memory records. A tray hands out
 * menus, and each append adds one entry to its menu in call order. Items and submenus are returned
 * as shared handles to the very objects the entries hold, so later changes through a handle show
 * up when the entries are read.
 */
#include <veltranquist_bridge/gui/platform/native/tray.hpp>

namespace veltranquist_bridge::gui::platform::native {

namespace {

std::expected<void, std::string> check_icon(const RgbaImage& icon) {
  // Widening the width first makes the product a size_t rather than a 32-bit one. A 2 by 3 image
  // needs 2 * 3 * 4 = 24 bytes; an empty 0 by 0 image passes.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return std::unexpected(std::string("icon image size does not match its pixels"));
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<MenuItem>, std::string> ModelMenu::append_item(const std::string& id,
                                                                            const std::string& text, bool enabled,
                                                                            std::optional<bool> checked) {
  auto item = std::make_shared<ModelMenuItem>(id, text, enabled, checked);
  entries_.push_back(Entry{Entry::Kind::Item, item, nullptr, {}, {}, {}});
  return item;
}

std::expected<void, std::string> ModelMenu::append_separator() {
  entries_.push_back(Entry{Entry::Kind::Separator, nullptr, nullptr, {}, {}, {}});
  return {};
}

std::expected<std::shared_ptr<Menu>, std::string> ModelMenu::append_submenu(const std::string& title) {
  auto submenu = std::make_shared<ModelMenu>();
  entries_.push_back(Entry{Entry::Kind::Submenu, nullptr, submenu, title, {}, {}});
  return submenu;
}

std::expected<void, std::string> ModelMenu::append_standard(StandardItem item,
                                                            const std::optional<AboutMetadata>& about) {
  entries_.push_back(Entry{Entry::Kind::Standard, nullptr, nullptr, {}, item, about});
  return {};
}

std::expected<void, std::string> ModelStatusItem::set_tooltip(const std::string& text) {
  spec_.tooltip = text;
  return {};
}

std::expected<void, std::string> ModelStatusItem::set_icon(const RgbaImage& icon, bool as_template) {
  // Checked before anything is assigned, so a refused icon leaves the previous icon and its
  // template flag in place.
  if (auto ok = check_icon(icon); !ok) return ok;
  spec_.icon = icon;
  spec_.icon_as_template = as_template;
  return {};
}

std::shared_ptr<Menu> ModelTray::create_menu() { return std::make_shared<ModelMenu>(); }

std::expected<std::unique_ptr<StatusItem>, std::string> ModelTray::create_status_item(StatusItemSpec spec) {
  if (auto ok = check_icon(spec.icon); !ok) return std::unexpected(ok.error());
  return std::make_unique<ModelStatusItem>(std::move(spec));
}

std::expected<void, std::string> ModelTray::install_menu_bar(std::shared_ptr<Menu> menu) {
  // Replaces any earlier menu bar; a null menu leaves none installed.
  menu_bar_ = std::move(menu);
  return {};
}

}  // namespace veltranquist_bridge::gui::platform::native
