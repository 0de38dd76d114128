/*
 * Builds the status item's menu and icon, keeps them in step with the application state, and turns
 * what the user picks into UiEvents. A snapshot goes in at both ends: build makes the items from
 * it, and refresh later rewrites those kept in TrayItems. Item identifiers tie the two directions
 * together, since the event map is filled under the same identifier the platform reports back and
 * drain looks the choice up there. Nothing is acted on here; drain only returns events for its
 * caller to handle. Build has to succeed first, because refresh and drain work on the Tray it
 * returns.
 */
#include <veltranquist_bridge/gui/tray.hpp>

#include <variant>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/platform/png.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/gui/tray/icon.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>

namespace veltranquist_bridge::gui::tray {

namespace {

using install::schedule::ScheduleStatus;
using state::GatewayStatus;

// A token file alone is enough, so a user whose token has not been verified, or was refused, can
// still remove it.
bool may_sign_out(const state::AppStateSnapshot& snapshot) {
  return snapshot.verified_identity.has_value() || snapshot.token_file_present;
}

// Two lines, the same texts as the first two menu rows, so the tooltip and the menu agree for a
// given snapshot.
std::string tooltip(const state::AppStateSnapshot& snapshot) {
  return identity_line(snapshot) + "\n" + last_sync_line(snapshot);
}

// One row of the menu: a separator, or an item with its event (none for the
// status lines) and the slot that keeps it for later refreshes.
struct Row {
  std::string_view id;
  std::string text;
  bool enabled = true;
  // Left empty for rows that post nothing; append then makes no map entry and drain finds nothing
  // to call.
  std::function<UiEvent()> event;
  // No value means the item is created without a check state, which differs from false, an item
  // that is unticked.
  std::optional<bool> checked;
  // Points into the TrayItems of the Tray under construction, so it may only be written through
  // while build still holds that object.
  std::shared_ptr<platform::MenuItem>* slot = nullptr;
};

// The empty identifier is the mark: append tests for it and ignores the other fields, so a real
// item must have a non-empty one.
Row separator() { return {}; }

// Adds one row to the menu, its event to the map and its handle to the slot. The row is taken by
// value, so moving the event out of it leaves the caller's table untouched.
std::expected<void, GuiError> append(Tray& tray, platform::Menu& menu, Row row) {
  if (row.id.empty()) {
    if (auto added = menu.append_separator(); !added) return std::unexpected(GuiError::TrayMenu{added.error()});
    return {};
  }
  const std::string id(row.id);
  // Entered before the item exists. If append_item then fails, the entry goes away with the whole
  // Tray, because build gives up on the first error.
  if (row.event) tray.event_map()[id] = std::move(row.event);
  auto added = menu.append_item(id, row.text, row.enabled, row.checked);
  if (!added) return std::unexpected(GuiError::TrayMenu{added.error()});
  if (row.slot != nullptr) *row.slot = std::move(*added);
  return {};
}

// Makes the event from a default-constructed E, so it suits only events that need no data.
template <class E>
UiEvent post() {
  return UiEvent(E{});
}

// Through a function pointer, so that every item's function is the one kind
// the std::function wraps rather than a lambda type of its own.
template <class E>
std::function<UiEvent()> posts() {
  return &post<E>;
}

// This event carries a value, so it needs a lambda that captures the action and cannot go through
// posts.
std::function<UiEvent()> device_action(wire::DeviceAction action) {
  return [action] { return UiEvent(UiEvent::OpenDeviceAction{action}); };
}

}  // namespace

// Gateway trouble outranks identity: with an unreachable gateway the line reads "Gateway
// unreachable" even if a verified identity is present. Only after that do the token file and the
// identity count, with the email preferred to the user id and a fixed text when neither is known.
std::string identity_line(const state::AppStateSnapshot& snapshot) {
  const auto& gateway = snapshot.gateway_status;
  if (gateway.is<GatewayStatus::Unknown>() || gateway.is<GatewayStatus::Probing>()) return "Checking gateway…";
  if (gateway.is<GatewayStatus::Unreachable>()) return "Gateway unreachable";
  if (!snapshot.verified_identity) return snapshot.token_file_present ? "PAT stored — verifying…" : "Not signed in";
  const auto& who = *snapshot.verified_identity;
  if (who.email) return "Signed in as " + *who.email;
  if (who.user_id) return "Signed in as " + *who.user_id;
  return "Signed in as (verified)";
}

std::string last_sync_line(const state::AppStateSnapshot& snapshot) {
  return "Last sync: " + snapshot.last_sync_summary.value_or("never");
}

namespace menu {

// Text, enabled flag and event are chosen together from the phase, so a label cannot be paired
// with another phase's action. Available for version 1.4.0, say, gives an enabled item that posts
// UpdateInstallRequested, while Downloading gives a disabled one showing version and percentage.
// Phases not named fall to the last branch, which offers a check.
UpdateItem update_menu(const update::UpdateUiState& update) {
  using U = update::UpdateUiState;
  using E = UiEvent;
  return std::visit(
      [](const auto& phase) -> UpdateItem {
        using P = std::decay_t<decltype(phase)>;
        if constexpr (std::is_same_v<P, U::Available>) {
          return {i18n::t_args("tray-update-to", {{"version", phase.version}}), true,
                  posts<E::UpdateInstallRequested>()};
        } else if constexpr (std::is_same_v<P, U::Downloading>) {
          return {i18n::t_args("tray-update-downloading",
                               {{"version", phase.version}, {"percent", std::to_string(unsigned{phase.percent})}}),
                  false, posts<E::UpdateCheckRequested>()};
        } else if constexpr (std::is_same_v<P, U::Installing>) {
          return {i18n::t_args("tray-update-installing", {{"version", phase.version}}), false,
                  posts<E::UpdateCheckRequested>()};
        } else if constexpr (std::is_same_v<P, U::Ready>) {
          return {i18n::t("tray-restart-update"), true, posts<E::UpdateRestartRequested>()};
        } else if constexpr (std::is_same_v<P, U::Failed>) {
          return {i18n::t("tray-update-check-failed"), true, posts<E::UpdateCheckRequested>()};
        } else {
          return {i18n::t("tray-check-updates"), true, posts<E::UpdateCheckRequested>()};
        }
      },
      update.phase());
}

}  // namespace menu

std::expected<Tray, GuiError> build(std::shared_ptr<platform::Tray> platform, const state::AppStateSnapshot& snapshot,
                                    install::schedule::StatusCache& autostart) {
  using E = UiEvent;
  // The pointer is copied, not moved, because the menu and the status item are still to be made
  // through it below.
  Tray tray(platform);
  auto menu = platform->create_menu();
  auto& items = tray.items;
  auto update = menu::update_menu(snapshot.update);
  // Looked up on disk the first time and memoised: a cache nothing has filled
  // yet is not an unknown status, or the item could never be switched on.
  const auto start_at_login = install::schedule::autostart_status(autostart);
  const auto t = [](std::string_view key) { return i18n::t(key); };
  const std::vector<Row> rows{
      {ids::kIdentity, identity_line(snapshot), false, nullptr, std::nullopt, &items.identity},
      {ids::kLastSync, last_sync_line(snapshot), false, nullptr, std::nullopt, &items.last_sync},
      {ids::kDrive, t("tray-drive-off"), false, nullptr, std::nullopt, &items.drive},
      separator(),
      {ids::kSync, t("tray-sync-now"), true, posts<E::SyncRequested>(), std::nullopt, &items.sync},
      {ids::kValidate, t("tray-validate"), true, posts<E::ValidateRequested>()},
      {ids::kUpdate, update.text, update.enabled, std::move(update.event), std::nullopt, &items.update},
      separator(),
      {ids::kOpenSettings, t("tray-open-settings"), true, posts<E::OpenSettings>()},
      {ids::kOpenConfig, t("tray-open-config"), true, posts<E::OpenConfigFolder>()},
      {ids::kAutostart, t("tray-autostart"), start_at_login != ScheduleStatus::Unknown,
       posts<E::AutostartToggleRequested>(), start_at_login == ScheduleStatus::Installed, &items.autostart},
      separator(),
      {ids::kSignOut, t("tray-sign-out"), may_sign_out(snapshot), posts<E::LogoutRequested>(), std::nullopt,
       &items.sign_out},
      {ids::kDisconnect, t("tray-disconnect"), true, device_action(wire::DeviceAction::Disconnect)},
      {ids::kPurge, t("tray-purge"), true, device_action(wire::DeviceAction::Purge)},
      {ids::kRemoveApplication, t("tray-remove-application"), true,
       device_action(wire::DeviceAction::RemoveApplication)},
      {ids::kQuit, t("tray-quit"), true, posts<E::Quit>()}};
  // Menu order is table order. An error on any row abandons the build, and the partly filled menu
  // is dropped.
  for (const auto& row : rows) {
    if (auto added = append(tray, *menu, row); !added) return std::unexpected(std::move(added.error()));
  }

  auto decoded = platform::decode_png(brand::get().status_icon_png);
  if (!decoded) return std::unexpected(GuiError::IconImage{decoded.error()});
  tray.normal_icon = std::move(*decoded);
  tray.alert_icon = icon::alert_icon(tray.normal_icon);
  // A decoder can succeed and still yield an empty picture. Making the alert icon first is
  // harmless, as alert_icon hands back a plain copy when a side is 0.
  if (tray.normal_icon.width == 0 || tray.normal_icon.height == 0) {
    return std::unexpected(GuiError::Icon{"the status icon has no pixels"});
  }

  platform::StatusItemSpec spec;
  spec.tooltip = tooltip(snapshot);
  spec.icon = tray.normal_icon;
  spec.icon_as_template = true;
  spec.menu = std::move(menu);
  // Keeps the primary click free for drain, which turns it into OpenSettings.
  spec.menu_on_primary_click = false;
  auto status_item = platform->create_status_item(std::move(spec));
  if (!status_item) return std::unexpected(GuiError::TrayBuild{status_item.error()});
  tray.status_item = std::move(*status_item);
  // The item starts with the normal icon even when the snapshot says the gateway is unreachable;
  // the first refresh sees the difference and swaps it.
  tray.alert_shown = false;
  return tray;
}

// Menu items come first and the two calls that can fail come last, so an error still leaves the
// menu up to date. A missing item is skipped. The Drive line is not touched here; set_drive_line
// owns it.
std::expected<void, GuiError> refresh(Tray& tray, const state::AppStateSnapshot& snapshot,
                                      install::schedule::StatusCache& autostart) {
  auto& items = tray.items;
  // 1. Status lines.
  if (items.identity) items.identity->set_text(identity_line(snapshot));
  if (items.last_sync) items.last_sync->set_text(last_sync_line(snapshot));
  // 2. Sync.
  if (items.sync) {
    items.sync->set_enabled(!snapshot.sync_in_flight);
    items.sync->set_text(i18n::t(snapshot.sync_in_flight ? "tray-syncing" : "tray-sync-now"));
  }
  // 3. Update, with the event it posts now.
  if (items.update) {
    auto update = menu::update_menu(snapshot.update);
    items.update->set_text(update.text);
    items.update->set_enabled(update.enabled);
    // One item serves several actions, so its map entry must change along with its label, or a
    // click on the restart text would still post the earlier phase's event.
    tray.event_map()[std::string(ids::kUpdate)] = std::move(update.event);
  }
  // 4. Sign out.
  if (items.sign_out) items.sign_out->set_enabled(may_sign_out(snapshot));
  // 5. Start at login.
  if (items.autostart) {
    const auto status = install::schedule::autostart_status(autostart);
    items.autostart->set_enabled(status != ScheduleStatus::Unknown);
    items.autostart->set_checked(status == ScheduleStatus::Installed);
  }
  // Without a status item there is no tooltip or icon to set, and that counts as success.
  if (!tray.status_item) return {};
  // 6. Tooltip.
  if (auto set = tray.status_item->set_tooltip(tooltip(snapshot)); !set)
    return std::unexpected(GuiError::TrayBuild{set.error()});
  // 7. Icon, only when the wanted one is not already shown.
  const bool want_alert = snapshot.gateway_status.is<GatewayStatus::Unreachable>();
  if (want_alert != tray.alert_shown) {
    if (auto set = tray.status_item->set_icon(want_alert ? tray.alert_icon : tray.normal_icon, true); !set) {
      return std::unexpected(GuiError::Icon{set.error()});
    }
    // Recorded only after set_icon succeeded, so a failed swap is tried again at the next refresh.
    tray.alert_shown = want_alert;
  }
  return {};
}

std::expected<Tray, GuiError> build(std::shared_ptr<platform::Tray> platform, const state::AppState& state,
                                    install::schedule::StatusCache& autostart) {
  return build(std::move(platform), state.snapshot(), autostart);
}

std::expected<void, GuiError> refresh(Tray& tray, const state::AppState& state,
                                      install::schedule::StatusCache& autostart) {
  // One snapshot serves the whole refresh, so the menu, tooltip and icon all describe the same
  // moment.
  return refresh(tray, state.snapshot(), autostart);
}

// Takes the menu choices first and the icon clicks second, so a choice precedes a click in the
// result even if the click came earlier. Within each kind the platform's order is kept.
std::vector<UiEvent> drain(Tray& tray) {
  std::vector<UiEvent> out;
  for (const auto& chosen : tray.platform().take_menu_events()) {
    // Identifiers with no entry, or with an empty function, are passed over without an error.
    if (const auto it = tray.event_map().find(chosen.id); it != tray.event_map().end() && it->second) {
      out.push_back(it->second());
    }
  }
  for (const auto& icon : tray.platform().take_icon_events()) {
    const bool click =
        icon.kind == platform::IconEvent::Kind::Click || icon.kind == platform::IconEvent::Kind::DoubleClick;
    // Clicks with other buttons post nothing.
    if (click && icon.button == platform::MouseButton::Primary) out.emplace_back(UiEvent::OpenSettings{});
  }
  return out;
}

// The text stays until the next call, since refresh leaves this item alone.
void set_drive_line(Tray& tray, const std::string& text) {
  if (tray.items.drive) tray.items.drive->set_text(text);
}

}  // namespace veltranquist_bridge::gui::tray
