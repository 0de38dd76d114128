// The application menu bar: its menus and items in order, the standard items
// left to the platform, its own items posting through the tray's event map,
// and a bar that is installed only beside a built tray, once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/menu.hpp>
#include <veltranquist_bridge/gui/tray.hpp>
#include <veltranquist_bridge/install/schedule/types.hpp>

#include "gui_app_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fp = vb::gui::platform::testing;
namespace menu = vb::gui::menu;
using ::testing::ElementsAre;
using SI = vb::gui::platform::StandardItem;
using Kind = fp::FakeMenu::Entry::Kind;

namespace {

// "title: entry, entry, …" per submenu; an own item as "id=text", a standard
// item by number, a separator as "-".
std::vector<std::string> outline(const fp::FakeMenu& bar) {
  std::vector<std::string> out;
  for (const auto& top : bar.entries) {
    EXPECT_EQ(top.kind, Kind::Submenu);
    std::string line = top.title + ":";
    for (const auto& e : top.submenu->entries) {
      line += " ";
      if (e.kind == Kind::Separator) line += "-";
      // The number is the enum's own value, converted just as in std_ids, so reordering the enum
      // changes both sides of a comparison alike.
      if (e.kind == Kind::Standard) line += "std" + std::to_string(static_cast<int>(e.standard));
      // A disabled item gets a suffix that the expected strings lack, so an item that is wrongly
      // greyed out fails the comparison.
      if (e.kind == Kind::Item) line += e.item->id() + "=" + e.item->text + (e.item->enabled ? "" : "(disabled)");
    }
    out.push_back(line);
  }
  return out;
}

// Puts a blank before each entry, as outline does, so the results can be joined straight after a
// title's colon or a separator.
std::string std_ids(std::initializer_list<SI> items) {
  std::string out;
  for (auto i : items) out += " std" + std::to_string(static_cast<int>(i));
  return out;
}

// The tray comes last because its initialiser uses the three members above it. The platform fake
// is shared with the tray, so a test can choose items on it and look at the menus it was given.
struct MenuFixture {
  std::shared_ptr<fp::FakeTray> platform = std::make_shared<fp::FakeTray>();
  vb::install::schedule::StatusCache autostart;
  vb::gui::state::AppStateSnapshot snapshot;
  vb::gui::tray::Tray tray = vb::gui::tray::build(platform, snapshot, autostart).value();
};

TEST(GuiMenu, TheMenuBarHasItsFourMenusInOrder) {
  MenuFixture f;
  auto installed = menu::install(f.tray);
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_NE(f.platform->menu_bar, nullptr);
  // The returned handle refers to the very menu the platform installed, not to a second one with
  // the same entries.
  EXPECT_EQ(installed->menu(), f.platform->menu_bar);
  const std::string app_title(vb::brand::get().menu_title);
  EXPECT_THAT(outline(*f.platform->menu_bar),
              ElementsAre(app_title + ":" + std_ids({SI::About}) + " -" + std_ids({SI::Hide, SI::HideOthers}) + " -" +
                              std_ids({SI::Quit}),
                          "Edit:" + std_ids({SI::Undo, SI::Redo}) + " -" +
                              std_ids({SI::Cut, SI::Copy, SI::Paste, SI::SelectAll}),
                          "View: menu.show-settings=Show settings window",
                          "Help: menu.open-log-folder=Open log folder menu.export-bundle=Export diagnostic bundle "
                          "menu.open-config=Open config folder"));

  // Only About carries metadata: the brand's name and version.
  const auto& about = f.platform->menu_bar->entries.at(0).submenu->entries.at(0);
  ASSERT_TRUE(about.about);
  EXPECT_EQ(about.about->name, std::string(vb::brand::get().app_name));
  EXPECT_EQ(about.about->version, std::string(vb::brand::get().version));
  // Index 2 is Hide: About is 0 and the separator after it is 1.
  EXPECT_FALSE(f.platform->menu_bar->entries.at(0).submenu->entries.at(2).about);
}

// Choosing an item on the fake and then draining the tray yields the item's event, so the bar
// needs no event path of its own.
TEST(GuiMenu, OwnItemsPostTheirEventsThroughTheTraysDrain) {
  MenuFixture f;
  ASSERT_TRUE(menu::install(f.tray));
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {menu::ids::kShowSettings, "FocusWindow"},
      {menu::ids::kOpenLogFolder, "OpenLogDirectory"},
      {menu::ids::kExportBundle, "ExportDiagnosticBundle"},
      {menu::ids::kOpenConfig, "OpenConfigFolder"},
  };
  for (const auto& [id, kind] : cases) {
    f.platform->choose(std::string(id));
    const auto events = vb::gui::tray::drain(f.tray);
    // Exactly one event for each choice. The drain in every round also empties the queue; without
    // it, the second round would find two events.
    ASSERT_EQ(events.size(), 1u) << id;
    EXPECT_EQ(events[0].kind(), kind);
  }
  // The tray's own items still post theirs.
  f.platform->choose(std::string(vb::gui::tray::ids::kQuit));
  EXPECT_EQ(vb::gui::tray::drain(f.tray).at(0).kind(), "Quit");
}

// Both failures come back as an error with the prefix "tray menu: ". In the first the bar is built
// but the platform refuses it; in the second an append fails while it is being built.
TEST(GuiMenu, AFailedBuildOrInstallIsReported) {
  {
    MenuFixture f;
    f.platform->fail_menu_bar = "no main menu";
    auto installed = menu::install(f.tray);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "tray menu: no main menu");
  }
  {
    // The tray's menu is built already; the bar's appends fail at its first
    // Help item, after the View item was registered.
    MenuFixture f;
    // The counter already includes the tray's own menu, so the limit is set relative to it. The 18
    // are the first menu's six entries, Edit's seven, View's one and the four submenus themselves.
    // Adding an entry before Help, even a separator, means raising this number.
    f.platform->fail_append_after = *f.platform->menus.at(0)->appended + 18;
    auto installed = menu::install(f.tray);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "tray menu: menu append refused");
    EXPECT_EQ(f.platform->menu_bar, nullptr) << "a bar that could not be built is not installed";
    EXPECT_TRUE(f.tray.event_map().contains(std::string(menu::ids::kShowSettings)));
    // The refused item is in the map as well, so an item is registered before it is appended.
    // Entries made before the failure stay there, and the item after it was never reached.
    EXPECT_TRUE(f.tray.event_map().contains(std::string(menu::ids::kOpenLogFolder)));
    EXPECT_FALSE(f.tray.event_map().contains(std::string(menu::ids::kExportBundle)));
  }
}

// Runs the whole path through the app: the item is chosen, the event waits in the tray, and the
// next wake of the event loop handles it.
TEST(GuiMenu, ShowSettingsBringsTheHiddenWindowBack) {
  vb::gui_test::AppFixture f;
  f.app->can_create_surfaces(f.loop);
  ASSERT_TRUE(f.app->menu_bar());
  auto* window = f.loop.fake_windows.windows.at(0);
  // A close request hides the window and keeps it alive, which is why it can be shown again later.
  f.app->window_event(f.loop, window->id(), vb::gui::platform::window_events::CloseRequested{});
  ASSERT_FALSE(window->visible);
  // Creating the window may have focused it already, so the count is compared with this value and
  // not with zero.
  const int focused = window->focus_calls;

  f.tray->choose(std::string(menu::ids::kShowSettings));
  // Choosing the item changes nothing by itself; the app picks up the waiting event in this call.
  f.app->new_events(f.loop, vb::gui::platform::StartCause::Wake);
  EXPECT_TRUE(window->visible);
  EXPECT_GT(window->focus_calls, focused);
  // Still one window: the hidden one is shown again instead of a new one being created.
  EXPECT_EQ(f.loop.fake_windows.windows.size(), 1u);

  // The bar is installed once, however often surfaces may be created.
  const auto bar = f.tray->menu_bar;
  // Comparing the bar alone would miss a second one that was built and then dropped; the number of
  // menus shows that none was built.
  const auto menus = f.tray->menus.size();
  f.app->can_create_surfaces(f.loop);
  EXPECT_EQ(f.tray->menu_bar, bar);
  EXPECT_EQ(f.tray->menus.size(), menus);
}

}  // namespace
