/*
 * Checks the native platform that shows its window in a browser, with the browser's part played by
 * plain HTTP requests. In the first test run keeps the main thread while a second thread reads the
 * launch address from a file, trades it for a cookie, opens the event stream and posts page
 * messages; App records what arrives on the loop. The other tests cover monitors before a page has
 * reported, and how start_browser chooses a program, hands over the address and reports failure.
 * Where commands matter, a fake runner records them instead of starting them.
 */
#include <veltranquist_bridge/gui/platform/native/browser_launch.hpp>
#include <veltranquist_bridge/gui/platform/platform.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <veltranquist_bridge/user_alert.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>
#include <veltranquist_bridge_testing/user_alert/fake_runner.hpp>

#include "fsutil_test_support.hpp"
#include "gui_http_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace gp = vb::gui::platform;
namespace ua = vb::user_alert;
using namespace std::chrono_literals;
using vb::gui_test::body_of;
using vb::gui_test::http_exchange;
using vb::gui_test::header_of;
using vb::gui_test::RawConnection;
using vb::gui_test::status_of;
using vb::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const char* const kIndex = "<!DOCTYPE html><html><head><title>t</title></head><body>settings</body></html>";

// Answers with the same HTML whatever the address, since the test only checks which requests
// arrive.
gp::SchemeResponse page(const gp::SchemeRequest&) {
  gp::SchemeResponse r;
  r.headers = {{"content-type", "text/html; charset=utf-8"}};
  r.owned_body = kIndex;
  return r;
}

// Builds the window and its web view as the settings window does, then plays
// the page's part from another thread and records what reaches the loop.
class App final : public gp::LoopHandler {
 public:
  // Taken at construction, so App has to be built on the thread that later calls run.
  std::thread::id main = std::this_thread::get_id();
  std::unique_ptr<gp::NativeWindow> window;
  std::unique_ptr<gp::WebView> view;
  std::vector<std::string> ipc;
  std::vector<std::string> seen;  // window events and handler calls, in order
  std::vector<gp::WindowEvent> events;
  // Once set it stays set, so one check after run covers all the callbacks that call check_thread.
  bool off_main = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::function<void(gp::ActiveLoop&)> on_close;

  void can_create_surfaces(gp::ActiveLoop& loop) override {
    auto w = loop.windows().create_window(gp::WindowAttributes{"t", {1100, 760}, {800, 600}});
    // A failed ASSERT only leaves this method, with `window` and `view` still null; the time limit
    // in about_to_wait then ends the loop.
    ASSERT_THAT(w, IsOk());
    window = std::move(*w);
    gp::WebViewSpec spec;
    spec.url = "qj://app/index.html";
    spec.initialization_script = "window.__init = 1;";
    // The callbacks keep `this`, so App must stay in place as long as the view. This one also uses
    // `view`, which is set only after build_webview returns, so no message may come before that.
    spec.on_ipc_message = [this](std::string text) {
      check_thread();
      ipc.push_back(text);
      seen.push_back("ipc");
      // The text goes into the script unquoted, as an argument: the message 2 becomes reply(2),
      // and "ping" with its quotes becomes reply("ping").
      EXPECT_THAT(view->evaluate_script("reply(" + text + ")"), IsOk());
    };
    spec.on_scheme_request = [this](const gp::SchemeRequest& r) {
      check_thread();
      seen.push_back("scheme " + r.uri);
      return page(r);
    };
    spec.on_navigation = [this](const std::string& url) {
      check_thread();
      seen.push_back("navigate " + url);
      // Refuses each navigation, which the page's side sees as {"allow":false}.
      return false;
    };
    spec.on_new_window = [this](const std::string& url) {
      check_thread();
      seen.push_back("new-window " + url);
    };
    auto v = loop.windows().build_webview(*window, std::move(spec));
    ASSERT_THAT(v, IsOk());
    view = std::move(*v);
    // Comes last because showing the window is what brings up the browser, and the page it loads
    // needs the view and its callbacks.
    window->set_visible(true);
  }
  void proxy_wake_up(gp::ActiveLoop&) override {}
  void new_events(gp::ActiveLoop&, gp::StartCause) override {}
  void window_event(gp::ActiveLoop& loop, gp::WindowId id, const gp::WindowEvent& e) override {
    check_thread();
    EXPECT_EQ(id, window->id());
    events.push_back(e);
    if (std::holds_alternative<gp::window_events::CloseRequested>(e)) {
      seen.push_back("close");
      // A close request does not end the loop by itself; without on_close the loop goes on.
      if (on_close) on_close(loop);
    }
  }
  void about_to_wait(gp::ActiveLoop& loop) override {
    // Keeps a failed page thread from hanging the test: when an ASSERT there returns early, no
    // close request may ever come, and this limit ends run after 30 seconds.
    if (std::chrono::steady_clock::now() - started > 30s) {
      ADD_FAILURE() << "the page's part did not finish";
      loop.exit();
    }
    // Asked again on each tick, so the time limit is looked at even while the page sends nothing.
    loop.wait_for(50ms);
  }

 private:
  void check_thread() {
    if (std::this_thread::get_id() != main) off_main = true;
  }
};

// Polls up to 500 times with 10 ms between, about five seconds, then reads whether or not the file
// has appeared.
std::string read_when_present(const std::filesystem::path& file) {
  for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(10ms);
  return vb::fsutil_test::slurp(file);
}

}  // namespace

TEST(NativeWebView, ThePageTalksToTheLoopThroughTheListener) {
  vb::fsutil_test::TempDir dir;
  gp::NativeOptions options;
  // With "none" no command is run and the launch address is only written to webview-url, where the
  // thread below picks it up.
  options.webview = "none";
  options.metadata_dir = dir.path() / "metadata";
  options.browser_profile_dir = dir.path() / "profile";
  auto runner = std::make_shared<ua::FakeCommandRunner>();
  options.runner = runner;
  auto platform = gp::native_platform(options);
  ASSERT_THAT(platform, IsOk());

  App app;
  app.on_close = [](gp::ActiveLoop& loop) { loop.exit(); };
  // Written by the browser thread and read only after join, so it needs no lock.
  std::string stream_seen;
  std::thread browser([&] {
    const auto file = options.metadata_dir / "webview-url";
    const std::string url = read_when_present(file);
    EXPECT_EQ(vb::fsutil_test::mode_of(file), 0600u);
    ASSERT_THAT(url, StartsWith("http://127.0.0.1:"));
    const std::string rest = url.substr(std::string("http://").size());
    const std::string host = rest.substr(0, rest.find('/'));
    const auto port = static_cast<std::uint16_t>(std::stoi(host.substr(host.find(':') + 1)));
    const std::string launched =
        http_exchange(port, "GET " + rest.substr(rest.find('/')) + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    const auto set = header_of(launched, "set-cookie");
    ASSERT_TRUE(set) << launched;
    // Only the name=value pair before the first semicolon is sent back; the attributes after it
    // are for the browser.
    const std::string cookie = set->substr(0, set->find(';'));
    // Starts with the space after the target and ends after the cookie line, so a request puts
    // method and path in front, and its own headers and the blank line behind.
    const std::string head = " HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie + "\r\n";

    EXPECT_THAT(body_of(http_exchange(port, "GET /index.html" + head + "Connection: close\r\n\r\n")),
                HasSubstr("<script src=\"/__qj/shim.js\">"));

    RawConnection events(port);
    events.send("GET /__qj/events" + head + "\r\n");
    // The stream must be up before the first message is posted, because the handler answers each
    // ipc message with evaluate_script, which is refused while no page is connected.
    events.read_until([](const std::string& r) { return r.find("retry: 1000\n\n") != std::string::npos; });
    auto post = [&](const std::string& path, const std::string& body) {
      return http_exchange(port, "POST " + path + head + "Origin: http://" + host + "\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
    // The first ipc text is itself a JSON string: after decoding the batch, the message is "ping"
    // including its quotes.
    EXPECT_EQ(status_of(post("/__qj/post",
                             R"([{"kind":"hello","width":600,"height":400,"x":10,"y":20,"scale":2,"dark":false,)"
                             R"("screen":{"x":0,"y":0,"width":1280,"height":800}},)"
                             R"({"kind":"ipc","text":"\"ping\""},{"kind":"ipc","text":"2"}])")),
              204);
    // Seeing reply(2) proves that both ipc messages have been handled on the loop, which fixes
    // their place before the navigation in app.seen.
    stream_seen = events.read_until([](const std::string& r) { return r.find("reply(2)") != std::string::npos; });
    EXPECT_EQ(body_of(post("/__qj/navigate", R"({"url":"https://example.com/"})")), R"({"allow":false})");
    EXPECT_EQ(status_of(post("/__qj/post", R"([{"kind":"focus","focused":true},{"kind":"theme","dark":true},)"
                                           R"({"kind":"resize","width":610,"height":410},)"
                                           R"({"kind":"new-window","url":"http://)" +
                                               host + R"(/help"}])")),
              204);
    std::this_thread::sleep_for(200ms);
    // Closing the browser window closes the stream; after the grace time the
    // window is asked to close.
  });

  EXPECT_THAT(platform->loop->run(app), IsOk());
  browser.join();
  EXPECT_FALSE(app.off_main);
  EXPECT_THAT(app.ipc, ElementsAre("\"ping\"", "2"));
  EXPECT_THAT(stream_seen, HasSubstr("data: \"reply(\\\"ping\\\")\"\n\ndata: \"reply(2)\"\n\n"));
  // There is a single scheme entry because only /index.html goes to the handler; the launch
  // address and the event stream are answered without it.
  EXPECT_THAT(app.seen, ElementsAre("scheme qj://app/index.html", "ipc", "ipc", "navigate https://example.com/",
                                    "new-window qj://app/help", "close"));
  // Of all that hello reports, only the size becomes an event; its position, scale and light theme
  // add none. Focus, theme, resize and the close make up the other four.
  ASSERT_EQ(app.events.size(), 5u);
  // Sizes from the page are logical and are multiplied by the scale: 600x400 at scale 2 is
  // 1200x800, and later 610x410 is 1220x820.
  EXPECT_EQ(std::get<gp::window_events::Resized>(app.events[0]).size, (gp::PhysicalSize{1200, 800}));
  EXPECT_TRUE(std::get<gp::window_events::Focused>(app.events[1]).focused);
  EXPECT_TRUE(std::get<gp::window_events::ThemeChanged>(app.events[2]).dark);
  EXPECT_EQ(std::get<gp::window_events::Resized>(app.events[3]).size, (gp::PhysicalSize{1220, 820}));
  EXPECT_TRUE(std::holds_alternative<gp::window_events::CloseRequested>(app.events[4]));
  // What the page reported is what the window and the monitors tell.
  EXPECT_EQ(app.window->inner_size(), (gp::PhysicalSize{1220, 820}));
  // The position from hello scaled the same way, 10 and 20 times 2; the later resize leaves it
  // alone.
  EXPECT_EQ(app.window->outer_position(), (gp::PhysicalPosition{20, 40}));
  EXPECT_EQ(app.window->scale_factor(), 2.0);
  EXPECT_FALSE(app.window->drag());
  // No page now: scripts are refused, and nothing was run to start a browser.
  EXPECT_FALSE(app.view->evaluate_script("x()"));
  EXPECT_TRUE(runner->commands().empty());
  // Showing the window again with no page up starts the browser again, on a
  // new launch address; once started it is given time to come up.
  const auto file = options.metadata_dir / "webview-url";
  const std::string first = vb::fsutil_test::slurp(file);
  app.window->set_visible(true);
  const std::string second = vb::fsutil_test::slurp(file);
  EXPECT_NE(second, first);
  // Everything before "?t=" has to match, so the server, its port and the launch path are kept and
  // only the token is new.
  EXPECT_THAT(second, StartsWith(first.substr(0, first.find("?t="))));
  app.window->set_visible(true);
  EXPECT_EQ(vb::fsutil_test::slurp(file), second);
  // The view goes before the window it was built on.
  app.view.reset();
  app.window.reset();
}

TEST(NativeWebView, MonitorsAreUnknownUntilThePageReports) {
  gp::NativeOptions options;
  options.webview = "none";
  auto platform = gp::native_platform(options);
  ASSERT_THAT(platform, IsOk());
  // Exits from the first callback without creating a window, so no page can have reported anything
  // by the time the monitors are read.
  struct Probe final : gp::LoopHandler {
    std::vector<gp::Monitor> monitors;
    void can_create_surfaces(gp::ActiveLoop& loop) override {
      monitors = loop.windows().monitors();
      loop.exit();
    }
    void proxy_wake_up(gp::ActiveLoop&) override {}
    void new_events(gp::ActiveLoop&, gp::StartCause) override {}
    void window_event(gp::ActiveLoop&, gp::WindowId, const gp::WindowEvent&) override {}
    void about_to_wait(gp::ActiveLoop&) override {}
  } probe;
  EXPECT_THAT(platform->loop->run(probe), IsOk());
  // The answer is one monitor with neither position nor size, not an empty list, so callers have
  // to check both fields.
  ASSERT_EQ(probe.monitors.size(), 1u);
  EXPECT_FALSE(probe.monitors[0].position);
  EXPECT_FALSE(probe.monitors[0].size);
}

TEST(BrowserStart, ChromiumAsAnAppWindowOnAPrivateStartPage) {
  vb::fsutil_test::TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  // Empty scripts with the execute bit are enough to be found on the search path; the fake runner
  // never runs them. Having both there shows that the browser is preferred to the opener.
  for (const char* name : {"google-chrome", "xdg-open"}) {
    vb::fsutil_test::spit(bin / name, "#!/bin/sh\n");
    ::chmod((bin / name).c_str(), 0755);
  }
  auto runner = std::make_shared<ua::FakeCommandRunner>();
  gp::native::BrowserSettings settings;
  settings.path = bin.string();
  // The space in the name makes the start page's address need percent-encoding.
  settings.metadata_dir = dir.path() / "meta data";
  settings.profile_dir = dir.path() / "profile";
  settings.runner = runner;
  const std::string url = "http://127.0.0.1:5/__qj/launch?t=secret";
  ASSERT_THAT(gp::native::start_browser(settings, url, {gp::LogicalSize{1100, 760}, gp::LogicalPosition{-5, 30}, true}),
              IsOk());
  // The start page holds the launch address with its token, hence mode 0600. The command line
  // names only this file, and its refresh tag sends the browser on to the address.
  const auto start = settings.metadata_dir / "webview-start.html";
  EXPECT_EQ(vb::fsutil_test::mode_of(start), 0600u);
  EXPECT_THAT(vb::fsutil_test::slurp(start), HasSubstr("content=\"0;url=" + url + "\""));
  const auto commands = runner->commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].program, "/bin/sh");
  const std::string start_url = gp::native::file_url(start);
  // Slashes stay, while a space becomes %20, a percent sign %25, and é its two UTF-8 bytes,
  // %C3%A9.
  EXPECT_EQ(gp::native::file_url("/a b/c%d/é"), "file:///a%20b/c%25d/%C3%A9");
  // With sh -c, the argument after the script becomes $0 and the rest become "$@", so paths pass
  // through without quoting. The trailing & lets the shell return at once while the browser goes
  // on.
  std::vector<std::string> expected = {"-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh", (bin / "google-chrome").string(),
                                       "--app=" + start_url, "--user-data-dir=" + settings.profile_dir.string(),
                                       "--no-first-run", "--no-default-browser-check", "--window-size=1100,760",
                                       "--window-position=-5,30", "--start-maximized"};
  EXPECT_EQ(commands[0].args, expected);
  // The token never appears on a command line.
  for (const auto& a : commands[0].args) EXPECT_EQ(a.find("secret"), std::string::npos);

  // Without a browser the system's opener shows the start page.
  std::filesystem::remove(bin / "google-chrome");
  ASSERT_THAT(gp::native::start_browser(settings, url, {}), IsOk());
  // The opener gets the start page and no window options. The address equals the earlier start_url
  // because the page is written to the same path again.
  EXPECT_THAT(runner->commands()[1].args, ElementsAre("-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh",
                                                      (bin / "xdg-open").string(), start_url));
  // With neither, the start fails and says why.
  std::filesystem::remove(bin / "xdg-open");
  auto none = gp::native::start_browser(settings, url, {});
  ASSERT_FALSE(none);
  // The error names the last program looked for, so someone reading it knows what to install.
  EXPECT_THAT(none.error(), HasSubstr("xdg-open is on PATH"));
  // A launcher that does not start is a failure too.
  std::filesystem::create_directories(bin);
  vb::fsutil_test::spit(bin / "chromium", "#!/bin/sh\n");
  ::chmod((bin / "chromium").c_str(), 0755);
  // 127 is the status a shell gives when it cannot find a command; the responder makes the runner
  // report it for the next command.
  runner->set_responder([](const ua::Command&) { return ua::ExitStatus{127}; });
  auto failed = gp::native::start_browser(settings, url, {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("exit status: 127"));
}

TEST(BrowserStart, TheTestModeOnlyWritesTheAddress) {
  vb::fsutil_test::TempDir dir;
  auto runner = std::make_shared<ua::FakeCommandRunner>();
  gp::native::BrowserSettings settings;
  // No search path or profile directory is set, as nothing is looked up or started in this mode.
  settings.start_nothing = true;
  settings.metadata_dir = dir.path() / "metadata";
  settings.runner = runner;
  ASSERT_THAT(gp::native::start_browser(settings, "http://127.0.0.1:9/__qj/launch?t=x", {}), IsOk());
  // The file holds the bare address with nothing around it, so a reader can use its contents as
  // they are. The metadata directory is not made by the test, so start_browser has to create it.
  EXPECT_EQ(vb::fsutil_test::slurp(settings.metadata_dir / "webview-url"), "http://127.0.0.1:9/__qj/launch?t=x");
  EXPECT_EQ(vb::fsutil_test::mode_of(settings.metadata_dir / "webview-url"), 0600u);
  EXPECT_TRUE(runner->commands().empty());
}
