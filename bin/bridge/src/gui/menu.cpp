/*
 * Builds the application's menu bar: an application menu, then Edit, View and Help. Standard items
 * are handed to the platform, while the bridge's own items are registered in the tray's event map
 * under their id, so a menu choice can be turned into a `UiEvent`. Each step returns an expected
 * value and the first failure ends the build. The bar is installed only after all of it has been
 * built.
 */
#include <veltranquist_bridge/gui/menu.hpp>

#include <functional>
#include <string>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/tray.hpp>
#include <veltranquist_bridge/i18n.hpp>

namespace veltranquist_bridge::gui::menu {

namespace {

using platform::StandardItem;

std::expected<void, GuiError> refused(const std::string& text) { return std::unexpected(GuiError::TrayMenu{text}); }

// Appends the items in order, with an empty optional standing for a separator, and stops at the
// first one the platform refuses.
std::expected<void, GuiError> standard(platform::Menu& menu, std::initializer_list<std::optional<StandardItem>> items) {
  for (const auto& item : items) {
    // The About item alone carries metadata; the others pass an empty optional.
    auto added = item ? menu.append_standard(*item, *item == StandardItem::About
                                                        ? std::optional<platform::AboutMetadata>(about_metadata())
                                                        : std::nullopt)
                      : menu.append_separator();
    if (!added) return refused(added.error());
  }
  return {};
}

// The item's event goes into the map before the item is appended.
std::expected<void, GuiError> own_item(tray::Tray& tray, platform::Menu& menu, std::string_view id,
                                       std::string_view key, std::function<UiEvent()> event) {
  const std::string item_id(id);
  // The map stores a function rather than an event, so a fresh event can be made for each use. An
  // id used twice would replace the earlier function.
  tray.event_map()[item_id] = std::move(event);
  if (auto added = menu.append_item(item_id, i18n::t(key), true); !added) return refused(added.error());
  return {};
}

// The submenu is attached to `top` while still empty and filled afterwards by the caller.
std::expected<std::shared_ptr<platform::Menu>, GuiError> submenu(platform::Menu& top, const std::string& title) {
  auto sub = top.append_submenu(title);
  if (!sub) return std::unexpected(GuiError::TrayMenu{sub.error()});
  return std::move(*sub);
}

// Menus appear in the order they are appended here. A failure part way leaves `top` half filled,
// which does no harm because `install` then drops it.
std::expected<void, GuiError> build(tray::Tray& tray, platform::Menu& top) {
  using E = UiEvent;
  auto app = submenu(top, std::string(brand::get().menu_title));
  if (!app) return std::unexpected(std::move(app.error()));
  // The six entries give About, a separator, Hide, Hide Others, a separator and Quit.
  if (auto r = standard(**app, {StandardItem::About, std::nullopt, StandardItem::Hide, StandardItem::HideOthers,
                                std::nullopt, StandardItem::Quit});
      !r)
    return r;

  auto edit = submenu(top, i18n::t("menu-edit"));
  if (!edit) return std::unexpected(std::move(edit.error()));
  if (auto r = standard(**edit, {StandardItem::Undo, StandardItem::Redo, std::nullopt, StandardItem::Cut,
                                 StandardItem::Copy, StandardItem::Paste, StandardItem::SelectAll});
      !r)
    return r;

  auto view = submenu(top, i18n::t("menu-view"));
  if (!view) return std::unexpected(std::move(view.error()));
  // The lambda captures nothing, so it can stay in the event map after this function returns.
  if (auto r =
          own_item(tray, **view, ids::kShowSettings, "menu-show-settings", [] { return UiEvent(E::FocusWindow{}); });
      !r)
    return r;

  auto help = submenu(top, i18n::t("menu-help"));
  if (!help) return std::unexpected(std::move(help.error()));
  if (auto r = own_item(tray, **help, ids::kOpenLogFolder, "menu-open-log-folder",
                        [] { return UiEvent(E::OpenLogDirectory{}); });
      !r)
    return r;
  if (auto r = own_item(tray, **help, ids::kExportBundle, "menu-export-bundle",
                        [] { return UiEvent(E::ExportDiagnosticBundle{}); });
      !r)
    return r;
  return own_item(tray, **help, ids::kOpenConfig, "menu-open-config", [] { return UiEvent(E::OpenConfigFolder{}); });
}

}  // namespace

// Copies the brand's name and version into strings the metadata owns.
platform::AboutMetadata about_metadata() {
  const auto& b = brand::get();
  return {std::string(b.app_name), std::string(b.version)};
}

// The tray must exist first: it supplies the platform and holds the event map that the items are
// entered in.
std::expected<MenuBar, GuiError> install(tray::Tray& tray) {
  auto top = tray.platform().create_menu();
  if (auto built = build(tray, *top); !built) return std::unexpected(std::move(built.error()));
  // `top` is passed without being moved, since the returned `MenuBar` takes it over below.
  if (auto installed = tray.platform().install_menu_bar(top); !installed) {
    return std::unexpected(GuiError::TrayMenu{installed.error()});
  }
  return MenuBar(std::move(top));
}

}  // namespace veltranquist_bridge::gui::menu
