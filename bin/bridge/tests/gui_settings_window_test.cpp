// The settings window: made once and shown again, hidden (never destroyed) on
// close, its place kept across launches, the page confined to the private
// scheme with every other address left to the user's browser, and the focus
// server a second launch finds it through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/gui/first_run/record.hpp>
#include <veltranquist_bridge/gui/server.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>
#include <veltranquist_bridge/single_instance/desktop_launch.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/single_instance/sidecar.hpp>
#include <veltranquist_bridge/web_assets.hpp>
#include <veltranquist_bridge/window_state.hpp>
#include <veltranquist_bridge_testing/obs/capture.hpp>

#include "gui_app_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace fs = std::filesystem;
namespace fp = vb::gui::platform::testing;
namespace native = vb::gui::window::native;
namespace we = vb::gui::platform::window_events;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;
using vb::gui::platform::LogicalPosition;
using vb::gui::platform::LogicalSize;
using vb::gui::platform::Monitor;
using vb::gui::platform::PhysicalPosition;
using vb::gui::platform::PhysicalSize;
using vb::gui_test::AppFixture;
using vb::gui_test::UiEvent;
using vb::window_state::WindowGeometry;

namespace {

fs::path record_path() {
  return vb::single_instance::sidecar_path(
      vb::single_instance::lock_path(vb::basedirs::data_local_dir(), vb::brand::get().short_name));
}

bool any_line_starts_with(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(prefix); });
}

struct WindowFixture : AppFixture {
  fp::FakeWindow& window() { return *loop.fake_windows.windows.at(0); }
  fp::FakeWebView& webview() { return *loop.fake_windows.webviews.at(0); }
  void event(const vb::gui::platform::WindowEvent& e) { app->window_event(loop, window().id(), e); }
  std::vector<fp::FakeDesktop::Call> notifications() const {
    std::vector<fp::FakeDesktop::Call> out;
    for (auto& c : desktop->calls()) {
      if (c.what == "notify") out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> opened_urls() const {
    std::vector<std::string> out;
    for (auto& c : desktop->calls()) {
      if (c.what == "open_url") out.push_back(c.first);
    }
    return out;
  }
};

TEST(GuiSettingsWindow, TheFirstOpenMakesTheWindowTheWebViewAndTheFocusServer) {
  WindowFixture f;
  f.dispatch(UiEvent::OpenSettings{});
  ASSERT_TRUE(f.app->settings_window());
  const auto& attributes = f.window().attributes;
  EXPECT_EQ(attributes.title, std::string(vb::brand::get().window_title));
  EXPECT_EQ(attributes.inner_size, (LogicalSize{1100, 760}));
  EXPECT_EQ(attributes.min_inner_size, (LogicalSize{800, 600}));
  EXPECT_FALSE(attributes.position) << "no stored place: the window system chooses";
  EXPECT_TRUE(attributes.transparent_titlebar);
  ASSERT_TRUE(attributes.icon);
  EXPECT_GT(attributes.icon->width, 0u);

  const auto& spec = f.webview().spec();
  EXPECT_EQ(spec.url, "qj://app/index.html");
  EXPECT_EQ(spec.background, (vb::gui::platform::Rgb{15, 17, 21}));
  EXPECT_EQ(spec.origin, (PhysicalPosition{0, 0}));
  EXPECT_EQ(spec.size, f.window().size);
  EXPECT_EQ(spec.initialization_script, std::string(vb::web_assets::find("js/ipc-bootstrap.js").value()));
  const auto index = spec.on_scheme_request({"qj://app/index.html", "GET"});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(spec.on_scheme_request({"qj://app/nothing-here.js", "GET"}).status, 404);

  EXPECT_TRUE(f.window().visible);
  EXPECT_EQ(f.window().focus_calls, 1);
  EXPECT_EQ(f.webview().focus_calls, 1);

  // The running-instance record names this process and the server's port.
  ASSERT_TRUE(f.app->focus_server());
  const auto record = vb::single_instance::read_sidecar(record_path());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*record)->port, f.app->focus_server()->port());
  EXPECT_EQ((*record)->token, f.app->focus_server()->token());
  EXPECT_EQ(vb::fsutil_test::mode_of(record_path()) & 0777, 0600u);

  const auto url = f.app->focus_server()->url();
  const auto lines = f.activity_lines();
  EXPECT_THAT(lines, Contains("settings ui served at " + url));
  EXPECT_THAT(lines, Contains("single-instance focus server on " + url));
  EXPECT_THAT(lines, Contains("opened native settings window (qj:// custom protocol)"));

  // The page's messages are queued unchanged, never parsed here.
  f.webview().post("not even json");
  auto posted = f.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].as<UiEvent::IpcInbound>()->text, "not even json");

  // A focus request of a second launch reaches the loop as FocusWindow.
  EXPECT_TRUE(vb::single_instance::request_focus(f.app->focus_server()->port(), f.app->focus_server()->token()));
  EXPECT_THAT(f.posted_kinds(), Contains("FocusWindow"));
}

TEST(GuiSettingsWindow, ClosingHidesAndTheNextOpenShowsTheSameWindow) {
  WindowFixture f;
  f.dispatch(UiEvent::OpenSettings{});
  f.event(we::CloseRequested{});
  EXPECT_FALSE(f.window().visible);
  EXPECT_TRUE(f.app->settings_window()) << "hidden, not destroyed";

  f.dispatch(UiEvent::OpenSettings{});
  EXPECT_EQ(f.loop.fake_windows.created, 1);
  EXPECT_EQ(f.loop.fake_windows.webviews.size(), 1u);
  EXPECT_TRUE(f.window().visible);
  EXPECT_EQ(f.window().focus_calls, 2);
  EXPECT_EQ(f.webview().focus_calls, 2);
  EXPECT_THAT(f.activity_lines(), Contains("focusing settings window"));

  // The "still running" notice is shown on the first close ever, and the
  // record of it outlives this run.
  ASSERT_EQ(f.notifications().size(), 1u);
  EXPECT_EQ(f.notifications()[0].first, std::string(vb::brand::get().app_name) + " is still running");
  EXPECT_EQ(f.notifications()[0].second,
            "It keeps governing your agents from the notification area. Quit it from the tray menu to stop.");
  f.event(we::CloseRequested{});
  EXPECT_EQ(f.notifications().size(), 1u);
  EXPECT_TRUE(vb::gui::first_run::record::tray_notice_shown());
}

TEST(GuiSettingsWindow, WindowEventsResizeFocusAndKeepTheGeometry) {
  WindowFixture f;
  f.dispatch(UiEvent::OpenSettings{});
  f.window().size = {2400, 1600};
  f.window().scale = 2.0;
  f.window().position = PhysicalPosition{201, -3};
  f.event(we::Resized{{2400, 1600}});
  EXPECT_EQ(f.webview().bounds, (std::pair{PhysicalPosition{0, 0}, PhysicalSize{2400, 1600}}));
  // 201 / 2 = 100.5 and -3 / 2 = -1.5 round away from zero.
  EXPECT_EQ(vb::window_state::load(), (WindowGeometry{101, -2, 1200, 800, false}));

  // An unchanged geometry is not written again.
  const fs::path stored = f.home.metadata_dir() / "window-state.json";
  fs::remove(stored);
  f.event(we::Resized{{2400, 1600}});
  EXPECT_FALSE(fs::exists(stored));

  // Closing saves a changed place; an unknown position saves nothing.
  f.window().position = PhysicalPosition{400, 400};
  f.window().maximized = true;
  f.event(we::CloseRequested{});
  EXPECT_EQ(vb::window_state::load(), (WindowGeometry{200, 200, 1200, 800, true}));
  f.window().position.reset();
  EXPECT_FALSE(f.app->settings_window()->current_geometry());

  // Focus goes on to the web view; a new scale resizes it to the window.
  const int focused = f.webview().focus_calls;
  f.event(we::Focused{true});
  f.event(we::Focused{false});
  EXPECT_EQ(f.webview().focus_calls, focused + 1);
  f.window().size = {1000, 700};
  f.event(we::ScaleFactorChanged{1.0});
  EXPECT_EQ(f.webview().bounds->second, (PhysicalSize{1000, 700}));

  // A small window is stored at the minimum size.
  f.window().scale = 1.0;
  f.window().size = {500, 300};
  f.window().position = PhysicalPosition{0, 0};
  EXPECT_EQ(f.app->settings_window()->current_geometry(), (WindowGeometry{0, 0, 800, 600, true}));

  // Failures of the web view are warnings, nothing more.
  vb::obs::capture::Capture capture;
  f.webview().fail_focus = "no focus";
  f.webview().fail_bounds = "no bounds";
  f.window().refuse_drag = "no button";
  f.event(we::Focused{true});
  f.event(we::Resized{{900, 650}});
  f.app->settings_window()->drag();
  EXPECT_EQ(capture.with_message("webview focus failed").size(), 1u);
  EXPECT_EQ(capture.with_message("webview set_bounds failed").size(), 1u);
  EXPECT_EQ(capture.with_message("window drag ignored").size(), 1u);
  f.app->settings_window()->toggle_maximize();
  EXPECT_FALSE(f.window().maximized);
  f.app->settings_window()->toggle_maximize();
  EXPECT_TRUE(f.window().maximized);
}

TEST(GuiSettingsWindow, AStoredPlaceIsUsedOnlyWhileAMonitorShowsIt) {
  struct Case {
    WindowGeometry stored;
    std::optional<LogicalPosition> position;
    LogicalSize size;
    bool maximized;
  };
  const std::vector<Case> cases = {
      {{100, 80, 1200, 900, false}, LogicalPosition{100, 80}, {1200, 900}, false},
      {{100, 80, 640, 480, true}, LogicalPosition{100, 80}, {800, 600}, true},
      {{5000, 5000, 1200, 900, false}, std::nullopt, {1100, 760}, false},
  };
  for (const auto& c : cases) {
    WindowFixture f;
    vb::window_state::save(c.stored);
    f.dispatch(UiEvent::OpenSettings{});
    const auto& attributes = f.window().attributes;
    EXPECT_EQ(attributes.position, c.position) << c.stored.x;
    EXPECT_EQ(attributes.inner_size, c.size) << c.stored.x;
    EXPECT_EQ(f.window().maximized, c.maximized) << c.stored.x;
  }

  // Monitors in logical units, with stand-ins for what they do not report.
  const std::vector<Monitor> monitors = {
      {PhysicalPosition{0, 0}, PhysicalSize{3840, 2160}, 2.0},
      {PhysicalPosition{3840, -100}, PhysicalSize{1920, 1080}, 1.0},
      {std::nullopt, std::nullopt, 1.5},
  };
  const auto areas = native::work_areas(monitors);
  ASSERT_EQ(areas.size(), 3u);
  EXPECT_EQ(std::tuple(areas[0].x, areas[0].y, areas[0].width, areas[0].height), std::tuple(0, 0, 1920u, 1080u));
  EXPECT_EQ(std::tuple(areas[1].x, areas[1].y, areas[1].width, areas[1].height), std::tuple(3840, -100, 1920u, 1080u));
  EXPECT_EQ(std::tuple(areas[2].x, areas[2].y, areas[2].width, areas[2].height), std::tuple(0, 0, 1100u, 760u));
}

TEST(GuiSettingsWindow, ThePageStaysOnThePrivateSchemeAndOtherAddressesGoToTheBrowser) {
  WindowFixture f;
  f.dispatch(UiEvent::OpenSettings{});
  const auto& spec = f.webview().spec();
  struct Case {
    std::string url;
    bool allowed;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"qj://app/index.html#agents", true, false},
      {"about:blank", true, false},
      {"https://qj.localhost/index.html", true, false},
      {"http://qj.localhost", true, false},
      {"https://docs.example.com/help", false, true},
      {"http://127.0.0.1:8123/callback", false, true},
      {"http://example.com/plain", false, false},
      {"https://qj.localhost.example.com/", false, true},
      {"https://qj.localhost:8443/index.html", true, false},
      // What precedes "@" is user information: the host is the one after it.
      {"https://qj.localhost:8443@docs.example.com/", false, true},
      {"https://qj.localhost:@docs.example.com/", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    const auto before = f.opened_urls().size();
    EXPECT_EQ(spec.on_navigation(c.url), c.allowed) << c.url;
    const auto opened = f.opened_urls();
    EXPECT_EQ(opened.size(), before + (c.opened ? 1 : 0)) << c.url;
    if (c.opened) {
      EXPECT_EQ(opened.back(), c.url);
    }
  }

  // A new window is never made; a secure address opens in the browser.
  vb::obs::capture::Capture capture;
  spec.on_new_window("https://example.com/new");
  spec.on_new_window("ftp://example.com/file");
  EXPECT_EQ(f.opened_urls().back(), "https://example.com/new");
  EXPECT_EQ(f.loop.fake_windows.created, 1);
  EXPECT_EQ(capture.with_message("webview navigation refused").size(), 1u);
}

TEST(GuiSettingsWindow, FailuresLeaveNoWindowAndTheNextOpenTriesAgain) {
  WindowFixture f;
  f.loop.fake_windows.fail_create = "no display";
  f.dispatch(UiEvent::OpenSettings{});
  EXPECT_FALSE(f.app->settings_window());
  EXPECT_THAT(f.activity_lines(), Contains("native window unavailable: window: create_window: no display"));

  f.loop.fake_windows.fail_create.reset();
  f.loop.fake_windows.fail_webview = "engine missing";
  f.dispatch(UiEvent::OpenSettings{});
  EXPECT_FALSE(f.app->settings_window());
  EXPECT_THAT(f.activity_lines(), Contains("native window unavailable: window: webview build: engine missing"));

  f.loop.fake_windows.fail_webview.reset();
  f.dispatch(UiEvent::OpenSettings{});
  EXPECT_TRUE(f.app->settings_window());
  EXPECT_TRUE(f.loop.fake_windows.windows.back()->visible);
}

TEST(GuiSettingsWindow, TheWindowOpensWhenTheFocusServerCannotStart) {
  WindowFixture f;
  // A folder where the record belongs: it cannot be written.
  fs::create_directories(record_path());
  f.dispatch(UiEvent::OpenSettings{});
  EXPECT_FALSE(f.app->focus_server());
  EXPECT_TRUE(f.app->settings_window());
  const auto lines = f.activity_lines();
  EXPECT_FALSE(any_line_starts_with(lines, "settings ui served at"));
  EXPECT_FALSE(any_line_starts_with(lines, "single-instance focus server on"));
  EXPECT_THAT(lines, Contains("opened native settings window (qj:// custom protocol)"));

  // The next open tries the server again.
  fs::remove(record_path());
  f.dispatch(UiEvent::OpenSettings{});
  EXPECT_TRUE(f.app->focus_server());
}

}  // namespace
