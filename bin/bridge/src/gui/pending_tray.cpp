// Stand-ins until the status-bar menu is built; that work replaces this file.
#include <veltranquist_bridge/gui/tray.hpp>

namespace veltranquist_bridge::gui::tray {

// Takes over the platform tray without reading the snapshot or the status cache.
std::expected<Tray, GuiError> build(std::shared_ptr<platform::Tray> platform, const state::AppStateSnapshot&,
                                    install::schedule::StatusCache&) {
  return Tray(std::move(platform));
}

std::expected<void, GuiError> refresh(Tray&, const state::AppStateSnapshot&, install::schedule::StatusCache&) { return {}; }

std::vector<UiEvent> drain(Tray& tray) {
  std::vector<UiEvent> out;
  for (const auto& chosen : tray.platform().take_menu_events()) {
    // An id without an entry in the event map is dropped silently. The map holds callables, so
    // each choice makes its own event, in the order chosen.
    if (const auto it = tray.event_map().find(chosen.id); it != tray.event_map().end()) out.push_back(it->second());
  }
  return out;
}

void set_drive_line(Tray&, const std::string&) {}

}  // namespace veltranquist_bridge::gui::tray
