#pragma once
// The status-bar item of this platform: a StatusNotifierItem on the session
// bus (icon pixels, tooltip, primary click) whose menu is exported with the
// com.canonical.dbusmenu protocol; the menus are GTK menus, so the same kind
// of menu also serves as the settings window's menu bar. Choices and clicks
// are queued on the main thread and end the loop's sleep.
#include <deque>
#include <memory>
#include <string>

#include <veltranquist_bridge/gui/platform/native/event_loop.hpp>
#include <veltranquist_bridge/gui/platform/native/shell.hpp>
#include <veltranquist_bridge/gui/platform/tray.hpp>

namespace veltranquist_bridge::gui::platform::native {

// Where the menus and the status item queue what the user did.
struct TrayInbox {
  std::shared_ptr<LoopCore> core;
  std::deque<MenuEvent> menu;
  std::deque<IconEvent> icon;
  void add(MenuEvent event);
  void add(IconEvent event);
};

class SniTray final : public Tray {
 public:
  // `title`: the item's title and the tooltip's heading (the application's name).
  SniTray(std::shared_ptr<LoopCore> core, std::shared_ptr<Shell> shell, std::string title);
  std::shared_ptr<Menu> create_menu() override;
  // Fails only when the icon is not an image; without a session bus or a
  // watcher on it the item stays unpublished and says so once in the log.
  std::expected<std::unique_ptr<StatusItem>, std::string> create_status_item(StatusItemSpec spec) override;
  std::expected<void, std::string> install_menu_bar(std::shared_ptr<Menu> menu) override;
  std::vector<MenuEvent> take_menu_events() override;
  std::vector<IconEvent> take_icon_events() override;

 private:
  std::shared_ptr<TrayInbox> inbox_;
  std::shared_ptr<Shell> shell_;
  std::string title_;
  std::shared_ptr<Menu> menu_bar_;
};

}  // namespace veltranquist_bridge::gui::platform::native
