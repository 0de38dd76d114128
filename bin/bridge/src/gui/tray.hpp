#pragma once
// The status-bar item with its menu: status lines, the actions a user needs
// without the window, and the map from menu items to the events they post.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <veltranquist_bridge/gui/error_fwd.hpp>
#include <veltranquist_bridge/gui/platform/tray.hpp>

// Named here, not built: the events only in the map's and the functions'
// signatures, the snapshot and the update state by reference. The files that
// post or read them include gui/events.hpp and gui/state/types.hpp.
namespace veltranquist_bridge::gui::events {
struct UiEvent;
}
namespace veltranquist_bridge::gui {
using events::UiEvent;
}
namespace veltranquist_bridge::gui::state::types {
struct AppStateSnapshot;
}
namespace veltranquist_bridge::gui::state {
using types::AppStateSnapshot;
class AppState;
}  // namespace veltranquist_bridge::gui::state
namespace veltranquist_bridge::update {
class UpdateUiState;
}
namespace veltranquist_bridge::install::schedule {
class StatusCache;
}

namespace veltranquist_bridge::gui::tray {

// The menu items whose text or state follows the application state.
struct TrayItems {
  std::shared_ptr<platform::MenuItem> identity;
  std::shared_ptr<platform::MenuItem> last_sync;
  std::shared_ptr<platform::MenuItem> drive;
  std::shared_ptr<platform::MenuItem> sync;
  std::shared_ptr<platform::MenuItem> update;
  std::shared_ptr<platform::MenuItem> autostart;
  std::shared_ptr<platform::MenuItem> sign_out;
};

class Tray {
 public:
  explicit Tray(std::shared_ptr<platform::Tray> platform) : platform_(std::move(platform)) {}

  platform::Tray& platform() const { return *platform_; }
  // Menu-item identifier to the event choosing it posts; the menu bar adds its items here too.
  std::map<std::string, std::function<UiEvent()>>& event_map() { return event_map_; }

  TrayItems items;
  std::unique_ptr<platform::StatusItem> status_item;
  platform::RgbaImage normal_icon;
  platform::RgbaImage alert_icon;
  // Whether the alert icon is the one set now.
  bool alert_shown = false;

 private:
  std::shared_ptr<platform::Tray> platform_;
  std::map<std::string, std::function<UiEvent()>> event_map_;
};

// Menu-item identifiers of the status-bar menu.
namespace ids {
inline constexpr std::string_view kIdentity = "tray.identity";
inline constexpr std::string_view kLastSync = "tray.last-sync";
inline constexpr std::string_view kDrive = "tray.drive";
inline constexpr std::string_view kSync = "tray.sync";
inline constexpr std::string_view kValidate = "tray.validate";
inline constexpr std::string_view kUpdate = "tray.update";
inline constexpr std::string_view kOpenSettings = "tray.open-settings";
inline constexpr std::string_view kOpenConfig = "tray.open-config";
inline constexpr std::string_view kAutostart = "tray.autostart";
inline constexpr std::string_view kSignOut = "tray.sign-out";
inline constexpr std::string_view kDisconnect = "tray.disconnect";
inline constexpr std::string_view kPurge = "tray.purge";
inline constexpr std::string_view kRemoveApplication = "tray.remove-application";
inline constexpr std::string_view kQuit = "tray.quit";
}  // namespace ids

// The status lines, from the snapshot.
std::string identity_line(const state::AppStateSnapshot& snapshot);
std::string last_sync_line(const state::AppStateSnapshot& snapshot);

namespace menu {
struct UpdateItem {
  std::string text;
  bool enabled = true;
  std::function<UiEvent()> event;
};
// The update item's text, enabled flag and event for the update state.
UpdateItem update_menu(const update::UpdateUiState& update);
}  // namespace menu

std::expected<Tray, GuiError> build(std::shared_ptr<platform::Tray> platform, const state::AppStateSnapshot& snapshot,
                                    install::schedule::StatusCache& autostart);
// Fails only when the tooltip or the icon cannot be set.
std::expected<void, GuiError> refresh(Tray& tray, const state::AppStateSnapshot& snapshot,
                                      install::schedule::StatusCache& autostart);
// The same from the state's current snapshot, so that the application's calls
// need not build one.
std::expected<Tray, GuiError> build(std::shared_ptr<platform::Tray> platform, const state::AppState& state,
                                    install::schedule::StatusCache& autostart);
std::expected<void, GuiError> refresh(Tray& tray, const state::AppState& state,
                                      install::schedule::StatusCache& autostart);
// The events of everything chosen or clicked since the last call, in order.
std::vector<UiEvent> drain(Tray& tray);
// The Drive line's text.
void set_drive_line(Tray& tray, const std::string& text);

}  // namespace veltranquist_bridge::gui::tray
