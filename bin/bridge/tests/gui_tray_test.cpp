// The status-bar menu: its items and their states from the application state,
// the event each item posts, the icon that shows an unreachable gateway, and
// the refresh that touches the icon only when it changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/tray.hpp>
#include <veltranquist_bridge/gui/tray/icon.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>
#include <veltranquist_bridge_testing/gui/fake_platform.hpp>

#include "fsutil_test_support.hpp"
#include "gui_app_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fp = vb::gui::platform::testing;
namespace tray = vb::gui::tray;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using vb::gui::UiEvent;
using vb::gui::state::AppStateSnapshot;
using vb::gui::state::GatewayStatus;
using vb::install::schedule::ScheduleStatus;
using vb::install::schedule::StatusCache;
using U = vb::update::UpdateUiState;

namespace {

// A fake menu entry flattened to plain values. The defaulted equality lets a matcher compare whole
// menus, and the stream operator makes a mismatch print as readable text instead of raw bytes.
struct Row {
  std::string kind;  // "item", "separator"
  std::string id;
  std::string text;
  bool enabled = false;
  std::optional<bool> checked;
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    // The check state is printed only when the entry has one, so a failure message tells an
    // unchecked item from an item without a check mark.
    return os << r.kind << " " << r.id << " '" << r.text << "' " << (r.enabled ? "enabled" : "disabled")
              << (r.checked ? (*r.checked ? " checked" : " unchecked") : "");
  }
};

// Copies the entries in menu order, so comparing the result checks order as well as content. An
// entry that is neither a separator nor an item is left out and would not show up in a comparison.
std::vector<Row> rows_of(const fp::FakeMenu& menu) {
  std::vector<Row> out;
  for (const auto& e : menu.entries) {
    if (e.kind == fp::FakeMenu::Entry::Kind::Separator) {
      out.push_back({"separator", "", "", false, std::nullopt});
    } else if (e.kind == fp::FakeMenu::Entry::Kind::Item) {
      out.push_back({"item", e.item->id(), e.item->text, e.item->enabled, e.item->checked});
    }
  }
  return out;
}

// Leaving out `checked` means the entry has no check mark at all. Passing false means a check item
// that is switched off, and the two compare as different.
Row item(std::string id, std::string text, bool enabled, std::optional<bool> checked = std::nullopt) {
  return {"item", std::move(id), std::move(text), enabled, checked};
}
Row separator() { return {"separator", "", "", false, std::nullopt}; }

// Holds what one test needs to build a tray and look at it. Members are initialized in declaration
// order, so `config_home` must stay before `config_home_var`, whose initializer reads its path.
// `built` is empty until build() runs; refresh() and choose() dereference it, so build() has to
// come first.
struct TrayFixture {
  // The start-at-login entry is looked up under a configuration folder of the
  // test's own, which starts without one.
  vb::fsutil_test::TempDir config_home;
  vb::fsutil_test::ScopedEnv config_home_var{"XDG_CONFIG_HOME", config_home.path().string()};
  std::shared_ptr<fp::FakeTray> platform = std::make_shared<fp::FakeTray>();
  StatusCache autostart;
  AppStateSnapshot snapshot;
  std::optional<tray::Tray> built;

  // Builds from the current `snapshot` and `autostart`, so a test sets those beforehand to shape
  // the first menu. The tray is kept in `built`, and the reference returned stays valid as long as
  // the fixture holds that tray.
  tray::Tray& build() {
    auto made = tray::build(platform, snapshot, autostart);
    EXPECT_TRUE(made) << made.error().message();
    built.emplace(std::move(*made));
    return *built;
  }
  // Expects success, so a test that wants a refused refresh calls tray::refresh itself and
  // inspects the error.
  void refresh() {
    auto refreshed = tray::refresh(*built, snapshot, autostart);
    EXPECT_TRUE(refreshed) << refreshed.error().message();
  }
  // The first menu the fake platform recorded; at() throws when no menu has been made yet.
  const fp::FakeMenu& menu() const { return *platform->menus.at(0); }
  std::shared_ptr<fp::FakeMenuItem> find(std::string_view id) const { return menu().find(std::string(id)); }
  // Choosing only records the choice on the platform; drain() turns it into events. The result
  // therefore also holds whatever was still waiting from before, and the queue is empty
  // afterwards.
  std::vector<std::string> choose(std::string_view id) {
    platform->choose(std::string(id));
    std::vector<std::string> kinds;
    for (const auto& e : tray::drain(*built)) kinds.emplace_back(e.kind());
    return kinds;
  }
};

TEST(GuiTray, AFreshMachineShowsTheWholeMenuInOrder) {
  TrayFixture f;
  f.build();
  // The list is exact: an added, dropped or moved entry fails the test. "Start at login" is the
  // one row with a check state. "Sign out" is disabled because the default snapshot has neither a
  // stored credential nor a verified identity.
  EXPECT_THAT(
      rows_of(f.menu()),
      ElementsAre(item("tray.identity", "Checking gateway…", false), item("tray.last-sync", "Last sync: never", false),
                  item("tray.drive", "Drive: off", false), separator(), item("tray.sync", "Sync now", true),
                  item("tray.validate", "Re-check", true), item("tray.update", "Check for updates", true), separator(),
                  item("tray.open-settings", "Show settings window", true),
                  item("tray.open-config", "Open config folder", true),
                  item("tray.autostart", "Start at login", true, false), separator(),
                  item("tray.sign-out", "Sign out", false), item("tray.disconnect", "Disconnect this computer…", true),
                  item("tray.purge", "Reset Bridge completely…", true),
                  item("tray.remove-application", "Remove Bridge application…", true),
                  item("tray.quit", "Quit", true)));
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(f.platform->status_item, nullptr);
  const auto& spec = f.platform->status_item->spec;
  // The tooltip is the identity line and the last-sync line joined by a line break, so it must
  // agree with the first two menu rows.
  EXPECT_EQ(spec.tooltip, "Checking gateway…\nLast sync: never");
  EXPECT_TRUE(spec.icon_as_template);
  EXPECT_FALSE(spec.menu_on_primary_click) << "a primary click opens the window instead";
  EXPECT_EQ(spec.menu, f.platform->menus.at(0));
  EXPECT_GT(spec.icon.width, 0u);
  // The alert icon is derived from the normal one, so the expected value is computed from the icon
  // that was handed to the platform.
  EXPECT_EQ(f.built->alert_icon, vb::gui::tray::icon::alert_icon(spec.icon));
  // A gateway that is still being checked does not count as unreachable, so the tray starts with
  // the normal icon.
  EXPECT_FALSE(f.built->alert_shown);
}

TEST(GuiTray, EveryItemPostsItsEventAndPrimaryClicksOpenTheWindow) {
  TrayFixture f;
  f.build();
  // An empty second value means that choosing the item must yield no event. Purge and
  // remove-application are left to the loop further down, which looks at the event's payload.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {tray::ids::kSync, "SyncRequested"},
      {tray::ids::kValidate, "ValidateRequested"},
      {tray::ids::kUpdate, "UpdateCheckRequested"},
      {tray::ids::kOpenSettings, "OpenSettings"},
      {tray::ids::kOpenConfig, "OpenConfigFolder"},
      {tray::ids::kAutostart, "AutostartToggleRequested"},
      {tray::ids::kSignOut, "LogoutRequested"},
      {tray::ids::kDisconnect, "OpenDeviceAction"},
      {tray::ids::kQuit, "Quit"},
      // The status lines post nothing, nor does an unknown item.
      {tray::ids::kIdentity, ""},
      {tray::ids::kDrive, ""},
      {"elsewhere", ""},
  };
  for (const auto& [id, kind] : cases) {
    const auto kinds = f.choose(id);
    if (kind.empty()) {
      EXPECT_TRUE(kinds.empty()) << id;
    } else {
      EXPECT_THAT(kinds, ElementsAre(std::string(kind))) << id;
    }
  }

  // The three device actions, and no reply target on the requests.
  using DA = vb::wire::DeviceAction;
  // These items post the same kind of event and differ only in the action it carries, so comparing
  // kinds could not catch two of them being swapped.
  for (const auto& [id, action] :
       {std::pair{tray::ids::kDisconnect, DA::Disconnect}, std::pair{tray::ids::kPurge, DA::Purge},
        std::pair{tray::ids::kRemoveApplication, DA::RemoveApplication}}) {
    f.platform->choose(std::string(id));
    const auto events = tray::drain(*f.built);
    // Stops the test before events[0] is read from an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].as<UiEvent::OpenDeviceAction>()->action, action) << id;
  }
  f.platform->choose(std::string(tray::ids::kSync));
  // A sync asked for from the menu has nobody waiting for an answer, so its reply target must be
  // unset.
  EXPECT_FALSE(tray::drain(*f.built).at(0).as<UiEvent::SyncRequested>()->reply_to);

  // Menu events first, then icon events; only primary clicks count.
  using IE = vb::gui::platform::IconEvent;
  using MB = vb::gui::platform::MouseButton;
  // Of these inputs the secondary click and the pointer entering are dropped. The double click and
  // the last click each give OpenSettings, and Quit comes out first although it was chosen between
  // them.
  f.platform->click({IE::Kind::Click, MB::Secondary});
  f.platform->click({IE::Kind::Enter, MB::Primary});
  f.platform->click({IE::Kind::DoubleClick, MB::Primary});
  f.platform->choose(std::string(tray::ids::kQuit));
  f.platform->click({IE::Kind::Click, MB::Primary});
  std::vector<std::string> kinds;
  for (const auto& e : tray::drain(*f.built)) kinds.emplace_back(e.kind());
  EXPECT_THAT(kinds, ElementsAre("Quit", "OpenSettings", "OpenSettings"));
  // A second drain finds nothing, so an event cannot be dispatched twice.
  EXPECT_TRUE(tray::drain(*f.built).empty()) << "each event is taken once";
}

TEST(GuiTray, TheIdentityAndLastSyncLinesFollowTheState) {
  struct Case {
    GatewayStatus gateway;
    bool credential;
    std::optional<vb::gui::state::VerifiedIdentity> identity;
    std::string line;
  };
  // Three degrees of a verified identity: with a mail address, with only an id, and with neither.
  // The line prefers the address, then the id, then the fixed word "(verified)".
  vb::gui::state::VerifiedIdentity mail{"ada@example.com", "u-1", std::nullopt, std::nullopt, 1};
  vb::gui::state::VerifiedIdentity id_only{std::nullopt, "u-1", std::nullopt, std::nullopt, 1};
  vb::gui::state::VerifiedIdentity neither{};
  // The gateway state is looked at first: the Unknown and Unreachable rows carry a full identity,
  // and the line still speaks of the gateway. Only for a reachable gateway do the credential and
  // identity matter, and a credential without an identity reads as still verifying.
  const std::vector<Case> cases = {
      {GatewayStatus::Unknown{}, true, mail, "Checking gateway…"},
      {GatewayStatus::Probing{}, false, std::nullopt, "Checking gateway…"},
      {GatewayStatus::Unreachable{"down"}, true, mail, "Gateway unreachable"},
      {GatewayStatus::Reachable{5}, true, std::nullopt, "PAT stored — verifying…"},
      {GatewayStatus::Reachable{5}, false, std::nullopt, "Not signed in"},
      {GatewayStatus::Reachable{5}, true, mail, "Signed in as ada@example.com"},
      {GatewayStatus::Reachable{5}, true, id_only, "Signed in as u-1"},
      {GatewayStatus::Reachable{5}, true, neither, "Signed in as (verified)"},
  };
  for (const auto& c : cases) {
    AppStateSnapshot s;
    s.gateway_status = c.gateway;
    s.token_file_present = c.credential;
    s.verified_identity = c.identity;
    EXPECT_EQ(tray::identity_line(s), c.line);
  }
  AppStateSnapshot s;
  EXPECT_EQ(tray::last_sync_line(s), "Last sync: never");
  // The summary text is put after the prefix as it stands, with no parsing or reformatting of the
  // date.
  s.last_sync_summary = "2026-12-17 10:00 · 3 plugins";
  EXPECT_EQ(tray::last_sync_line(s), "Last sync: 2026-12-17 10:00 · 3 plugins");
}

TEST(GuiTray, TheUpdateItemFollowsTheUpdatePhase) {
  struct Case {
    U state;
    std::string text;
    bool enabled;
    std::string posts;
  };
  // The event is checked for disabled rows too: while downloading or installing, the item cannot
  // be clicked but still carries the harmless update check. A failed check stays enabled so that
  // choosing it tries again.
  const std::vector<Case> cases = {
      {U::Unknown{}, "Check for updates", true, "UpdateCheckRequested"},
      {U::Current{}, "Check for updates", true, "UpdateCheckRequested"},
      {U::Available{"2.4.0", std::nullopt}, "Update to v2.4.0", true, "UpdateInstallRequested"},
      {U::Downloading{"2.4.0", 42}, "Downloading v2.4.0… 42%", false, "UpdateCheckRequested"},
      {U::Installing{"2.4.0"}, "Installing v2.4.0…", false, "UpdateCheckRequested"},
      {U::Ready{"2.4.0"}, "Restart to finish updating", true, "UpdateRestartRequested"},
      {U::Failed{"offline"}, "Update check failed — retry", true, "UpdateCheckRequested"},
  };
  for (const auto& c : cases) {
    const auto item = tray::menu::update_menu(c.state);
    EXPECT_EQ(item.text, c.text);
    EXPECT_EQ(item.enabled, c.enabled) << c.text;
    // `event` is a callable that makes the event, so it is called here and the kind of its result
    // compared.
    EXPECT_EQ(item.event().kind(), c.posts) << c.text;
  }

  // The refresh swaps the item's event with its text.
  TrayFixture f;
  // Built while the update state is still the default, so the item starts out posting a check. The
  // two refreshes below must replace that event, not just the label.
  f.build();
  f.snapshot.update = U::Available{"2.4.0", std::nullopt};
  f.refresh();
  EXPECT_EQ(f.find(tray::ids::kUpdate)->text, "Update to v2.4.0");
  EXPECT_THAT(f.choose(tray::ids::kUpdate), ElementsAre("UpdateInstallRequested"));
  f.snapshot.update = U::Downloading{"2.4.0", 42};
  f.refresh();
  EXPECT_FALSE(f.find(tray::ids::kUpdate)->enabled);
  // The fake delivers a choice even for a disabled item, which lets the test see that the install
  // event of the previous phase is gone.
  EXPECT_THAT(f.choose(tray::ids::kUpdate), ElementsAre("UpdateCheckRequested"));
}

TEST(GuiTray, StartAtLoginFollowsTheAutostartEntryOnDisk) {
  {
    TrayFixture f;
    f.build();
    EXPECT_TRUE(f.find(tray::ids::kAutostart)->enabled) << "no entry yet: it can be switched on";
    // `checked` is optional, and an empty optional does not equal false. This therefore also
    // requires that the item has a check mark.
    EXPECT_EQ(f.find(tray::ids::kAutostart)->checked, false);
  }
  {
    TrayFixture f;
    // The file name comes from the same label function the library offers, so the test follows a
    // change of label. The path lies under the folder that XDG_CONFIG_HOME names for this fixture.
    const auto entry =
        f.config_home.path() / "autostart" /
        (std::string(vb::install::schedule::autostart_label(vb::install::schedule::Os::Linux)) + ".desktop");
    std::filesystem::create_directories(entry.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the entry is on disk
    // before build() looks for it.
    std::ofstream(entry) << "[Desktop Entry]\n";
    f.build();
    EXPECT_TRUE(f.find(tray::ids::kAutostart)->enabled);
    EXPECT_EQ(f.find(tray::ids::kAutostart)->checked, true);
  }
  {
    TrayFixture f;
    // When the status cannot be determined, the item is disabled and shown unchecked, so the user
    // is not offered a toggle whose starting point is unknown.
    f.autostart.set(StatusCache::Agent::Login, ScheduleStatus::Unknown);
    f.build();
    EXPECT_FALSE(f.find(tray::ids::kAutostart)->enabled);
    EXPECT_EQ(f.find(tray::ids::kAutostart)->checked, false);
  }
}

TEST(GuiTray, RefreshRewritesTheStateDependentItems) {
  TrayFixture f;
  f.build();
  // Every change is made on the snapshot and the cache after the menu exists, so what the checks
  // below see can only have come through refresh().
  f.snapshot.sync_in_flight = true;
  f.snapshot.token_file_present = true;
  f.snapshot.gateway_status = GatewayStatus::Reachable{3};
  f.snapshot.last_sync_summary = "today";
  // No entry file exists in the fixture's folder, so the check mark expected below shows that the
  // refresh takes the status from the cache.
  f.autostart.set(StatusCache::Agent::Login, ScheduleStatus::Installed);
  f.refresh();
  EXPECT_EQ(f.find(tray::ids::kSync)->text, "Syncing…");
  EXPECT_FALSE(f.find(tray::ids::kSync)->enabled);
  EXPECT_TRUE(f.find(tray::ids::kSignOut)->enabled) << "a stored credential can be signed out";
  EXPECT_TRUE(f.find(tray::ids::kAutostart)->enabled);
  EXPECT_EQ(f.find(tray::ids::kAutostart)->checked, true);
  // The gateway is reachable and a credential is stored, but no identity is verified yet, which
  // picks the "verifying" line.
  EXPECT_EQ(f.find(tray::ids::kIdentity)->text, "PAT stored — verifying…");
  EXPECT_EQ(f.find(tray::ids::kLastSync)->text, "Last sync: today");
  // The fake keeps each tooltip it was given after creation; the last one is the current one.
  EXPECT_EQ(f.platform->status_item->tooltips.back(), "PAT stored — verifying…\nLast sync: today");

  // Back the other way, to show that the refresh also undoes labels, enabled states and check
  // marks, and does not only set them.
  f.snapshot.sync_in_flight = false;
  f.snapshot.token_file_present = false;
  f.autostart.set(StatusCache::Agent::Login, ScheduleStatus::NotInstalled);
  f.refresh();
  EXPECT_EQ(f.find(tray::ids::kSync)->text, "Sync now");
  EXPECT_TRUE(f.find(tray::ids::kSync)->enabled);
  EXPECT_FALSE(f.find(tray::ids::kSignOut)->enabled) << "signed out, no credential";
  EXPECT_TRUE(f.find(tray::ids::kAutostart)->enabled);
  EXPECT_EQ(f.find(tray::ids::kAutostart)->checked, false);

  // The credential is still absent here, so this identity alone is what enables signing out again.
  f.snapshot.verified_identity = vb::gui::state::VerifiedIdentity{"ada@example.com", {}, {}, {}, 1};
  f.refresh();
  EXPECT_TRUE(f.find(tray::ids::kSignOut)->enabled) << "a verified identity can be signed out";

  // The drive line is not part of the snapshot: it has its own setter, which changes the menu item
  // at once without a refresh.
  tray::set_drive_line(*f.built, "Drive: synced · 5 editing");
  EXPECT_EQ(f.find(tray::ids::kDrive)->text, "Drive: synced · 5 editing");
}

TEST(GuiTray, TheAlertIconIsSetOnlyWhenReachabilityChanges) {
  TrayFixture f;
  f.build();
  auto& item = *f.platform->status_item;
  f.refresh();
  // `icons` records only icons set after creation. The first one was passed in the item's spec, so
  // a refresh with unchanged reachability must leave the list empty.
  EXPECT_TRUE(item.icons.empty()) << "the normal icon is already set";

  f.snapshot.gateway_status = GatewayStatus::Unreachable{"refused"};
  f.refresh();
  ASSERT_EQ(item.icons.size(), 1u);
  EXPECT_EQ(item.icons[0], f.built->alert_icon);
  f.refresh();
  // Setting an icon is skipped when the wanted state equals `alert_shown`, so repeated refreshes
  // leave the status bar alone.
  EXPECT_EQ(item.icons.size(), 1u) << "the same state sets no icon again";

  // A refused icon is reported and tried again on the next refresh.
  f.snapshot.gateway_status = GatewayStatus::Reachable{1};
  // The switch back to the normal icon is refused. `alert_shown` must keep the value true, since
  // it tells what is really displayed; if it changed anyway, the next refresh would see no
  // difference and the alert icon would stay.
  item.fail_icon = "image refused";
  auto failed = tray::refresh(*f.built, f.snapshot, f.autostart);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "icon: image refused");
  EXPECT_TRUE(f.built->alert_shown);
  item.fail_icon.reset();
  f.refresh();
  // The refused attempt left no record, so there are two icons: the alert from before and the
  // normal one from this retry.
  ASSERT_EQ(item.icons.size(), 2u);
  EXPECT_EQ(item.icons[1], f.built->normal_icon);
  EXPECT_FALSE(f.built->alert_shown);

  // A refused tooltip stops the refresh before the icon.
  f.snapshot.gateway_status = GatewayStatus::Unreachable{"refused"};
  // The gateway is unreachable again, so an icon change is due, but the tooltip is set first and
  // its error ends the refresh. The icon count stays at two and `alert_shown` stays false, leaving
  // the change for a later refresh.
  item.fail_tooltip = "no tooltip";
  EXPECT_FALSE(tray::refresh(*f.built, f.snapshot, f.autostart));
  EXPECT_EQ(item.icons.size(), 2u);
  EXPECT_FALSE(f.built->alert_shown);
}

TEST(GuiTray, ABuildThatCannotFinishFailsAsAWhole) {
  {
    TrayFixture f;
    // The full menu has seventeen entries, so the refusal comes in the middle of filling it.
    f.platform->fail_append_after = 5;
    auto made = tray::build(f.platform, f.snapshot, f.autostart);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "tray menu: menu append refused");
    // The status item is created only after the menu is complete, so a half-filled menu does not
    // reach the status bar.
    EXPECT_EQ(f.platform->status_item, nullptr);
  }
  {
    TrayFixture f;
    // Here the menu succeeds and the last step fails; the "tray build" prefix tells this apart
    // from a "tray menu" error.
    f.platform->fail_status_item = "no status bar";
    auto made = tray::build(f.platform, f.snapshot, f.autostart);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "tray build: no status bar");
  }
}

TEST(GuiTray, TheApplicationRefreshesAndDrainsItsTray) {
  vb::gui_test::AppFixture f;
  f.app->can_create_surfaces(f.loop);
  ASSERT_TRUE(f.app->tray());
  f.posted();
  // Writes to the state directly instead of dispatching an event, so the new label can only come
  // from the explicit refresh_tray() call.
  f.app->state()->snap_mut()->sync_in_flight = true;
  f.app->refresh_tray();
  EXPECT_EQ(f.tray->menus.at(0)->find(std::string(tray::ids::kSync))->text, "Syncing…");

  // A failed refresh is an error line of the activity log.
  f.tray->status_item->fail_tooltip = "gone";
  // The application takes the error itself and carries on; the activity log is where the failure
  // can be seen.
  f.app->refresh_tray();
  EXPECT_THAT(f.activity_lines(), ::testing::Contains("tray update failed: tray build: gone"));

  // Chosen items are dispatched on the next round of events.
  f.loop.fake_windows.windows.at(0)->visible = false;
  // The window was hidden first, so its becoming visible proves the event was handled. The choice
  // waits in the tray until new_events() drains it.
  f.tray->choose(std::string(tray::ids::kOpenSettings));
  f.app->new_events(f.loop, vb::gui::platform::StartCause::Wake);
  EXPECT_TRUE(f.loop.fake_windows.windows.at(0)->visible);
}

}  // namespace
