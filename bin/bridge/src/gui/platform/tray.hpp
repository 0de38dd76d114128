#pragma once
// The status-bar item with its menu, and the application menu bar, as the
// desktop application uses them. Menu and icon events are queued by the
// platform and taken without blocking on the main thread.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/gui/platform/window.hpp>

namespace veltranquist_bridge::gui::platform {

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual void set_text(const std::string& text) = 0;
  virtual void set_enabled(bool enabled) = 0;
  // Only check items; others ignore it.
  virtual void set_checked(bool checked) = 0;
};

// Items the platform itself carries out (the application menu's About, Hide,
// Quit; the Edit menu).
enum class StandardItem { About, Hide, HideOthers, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct AboutMetadata {
  std::optional<std::string> name;
  std::optional<std::string> version;
};

class Menu {
 public:
  virtual ~Menu() = default;
  // `checked` set: a check item.
  virtual std::expected<std::shared_ptr<MenuItem>, std::string> append_item(
      const std::string& id, const std::string& text, bool enabled, std::optional<bool> checked = std::nullopt) = 0;
  virtual std::expected<void, std::string> append_separator() = 0;
  virtual std::expected<std::shared_ptr<Menu>, std::string> append_submenu(const std::string& title) = 0;
  virtual std::expected<void, std::string> append_standard(
      StandardItem item, const std::optional<AboutMetadata>& about = std::nullopt) = 0;
};

class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual std::expected<void, std::string> set_tooltip(const std::string& text) = 0;
  // A template image is tinted by the system to suit the status bar.
  virtual std::expected<void, std::string> set_icon(const RgbaImage& icon, bool as_template) = 0;
};

struct StatusItemSpec {
  std::string tooltip;
  RgbaImage icon;
  bool icon_as_template = true;
  std::shared_ptr<Menu> menu;
  // false: a primary-button click reaches the application as an icon event
  // instead of opening the menu.
  bool menu_on_primary_click = false;
};

struct MenuEvent {
  std::string id;
};

enum class MouseButton { Primary, Secondary, Middle };

struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Leave, Move };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Primary;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::shared_ptr<Menu> create_menu() = 0;
  virtual std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(StatusItemSpec spec) = 0;
  // Makes the menu the application's main menu (the menu bar).
  virtual std::expected<void, std::string> install_menu_bar(std::shared_ptr<Menu> menu) = 0;
  // Everything chosen or clicked since the last call, in arrival order.
  virtual std::vector<MenuEvent> take_menu_events() = 0;
  virtual std::vector<IconEvent> take_icon_events() = 0;
};

}  // namespace veltranquist_bridge::gui::platform
