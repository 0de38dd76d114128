#pragma once
// The status-bar item with its menu: status lines, the actions a user needs
// without the window, and the map from menu items to the events they post.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/platform/tray.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>

namespace veltranquist_bridge::install::schedule {
class StatusCache;
}

namespace veltranquist_bridge::gui::tray {

class Tray {
 public:
  explicit Tray(std::shared_ptr<platform::Tray> platform) : platform_(std::move(platform)) {}

  platform::Tray& platform() const { return *platform_; }
  // Menu-item identifier to the event choosing it posts; the menu bar adds its items here too.
  std::map<std::string, std::function<UiEvent()>>& event_map() { return event_map_; }

 private:
  std::shared_ptr<platform::Tray> platform_;
  std::map<std::string, std::function<UiEvent()>> event_map_;
};

std::expected<Tray, GuiError> build(std::shared_ptr<platform::Tray> platform, const state::AppStateSnapshot& snapshot,
                                    install::schedule::StatusCache& autostart);
// Fails only when the tooltip or the icon cannot be set.
std::expected<void, GuiError> refresh(Tray& tray, const state::AppStateSnapshot& snapshot,
                                      install::schedule::StatusCache& autostart);
// The events of everything chosen or clicked since the last call, in order.
std::vector<UiEvent> drain(Tray& tray);
// The Drive line's text.
void set_drive_line(Tray& tray, const std::string& text);

}  // namespace veltranquist_bridge::gui::tray
