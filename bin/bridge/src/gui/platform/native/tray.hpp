#pragma once
// The status-bar item, its menu and the menu bar, kept in the process: these
// machines have no system tray to show them in, so this is a faithful model of
// what the application set (items, texts, enabled and checked states, tooltip,
// icon) and nothing here ever produces a menu or icon event.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/gui/platform/tray.hpp>

namespace veltranquist_bridge::gui::platform::native {

class ModelMenuItem final : public MenuItem {
 public:
  ModelMenuItem(std::string id, std::string text, bool enabled, std::optional<bool> checked)
      : id_(std::move(id)), text_(std::move(text)), enabled_(enabled), checked_(checked) {}
  const std::string& id() const override { return id_; }
  void set_text(const std::string& text) override { text_ = text; }
  void set_enabled(bool enabled) override { enabled_ = enabled; }
  void set_checked(bool checked) override {
    if (checked_) checked_ = checked;
  }

  const std::string& text() const { return text_; }
  bool enabled() const { return enabled_; }
  std::optional<bool> checked() const { return checked_; }

 private:
  std::string id_;
  std::string text_;
  bool enabled_;
  std::optional<bool> checked_;
};

class ModelMenu final : public Menu {
 public:
  struct Entry {
    enum class Kind { Item, Separator, Submenu, Standard };
    Kind kind = Kind::Item;
    std::shared_ptr<ModelMenuItem> item;
    std::shared_ptr<ModelMenu> submenu;
    std::string title;  // Submenu
    StandardItem standard = StandardItem::About;
    std::optional<AboutMetadata> about;
  };

  std::expected<std::shared_ptr<MenuItem>, std::string> append_item(const std::string& id, const std::string& text,
                                                                   bool enabled, std::optional<bool> checked) override;
  std::expected<void, std::string> append_separator() override;
  std::expected<std::shared_ptr<Menu>, std::string> append_submenu(const std::string& title) override;
  std::expected<void, std::string> append_standard(StandardItem item,
                                                   const std::optional<AboutMetadata>& about) override;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

class ModelStatusItem final : public StatusItem {
 public:
  explicit ModelStatusItem(StatusItemSpec spec) : spec_(std::move(spec)) {}
  std::expected<void, std::string> set_tooltip(const std::string& text) override;
  std::expected<void, std::string> set_icon(const RgbaImage& icon, bool as_template) override;
  const StatusItemSpec& spec() const { return spec_; }

 private:
  StatusItemSpec spec_;
};

class ModelTray final : public Tray {
 public:
  std::shared_ptr<Menu> create_menu() override;
  std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(StatusItemSpec spec) override;
  std::expected<void, std::string> install_menu_bar(std::shared_ptr<Menu> menu) override;
  // Always empty here: nothing shows the menus to a user.
  std::vector<MenuEvent> take_menu_events() override { return {}; }
  std::vector<IconEvent> take_icon_events() override { return {}; }

  const std::shared_ptr<Menu>& menu_bar() const { return menu_bar_; }

 private:
  std::shared_ptr<Menu> menu_bar_;
};

}  // namespace veltranquist_bridge::gui::platform::native
