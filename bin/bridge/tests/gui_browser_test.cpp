// The settings window in a real browser: Debian's chromium, headless, started
// by the platform layer itself through a stand-in on PATH that only adds the
// headless flags, so the private start page, the launch cookie, the shim and
// the event stream all run as they do for a user.
#include <veltranquist_bridge/gui/platform/platform.hpp>
#include <veltranquist_bridge/gui/window/scheme.hpp>
#include <veltranquist_bridge/web_assets.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_bridge_testing/matchers.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace gp = vb::gui::platform;
using namespace std::chrono_literals;
using vb::testing::IsOk;
using ::testing::ElementsAre;

namespace {

const char* const kPage =
    "<!DOCTYPE html><html><head><title>settings</title></head><body><script>"
    "window.ipc.postMessage('loaded:' + window.__init);"
    "document.addEventListener('click', function () {});"
    "</script><a id=\"out\" href=\"https://example.com/docs\">docs</a></body></html>";

class Page final : public gp::LoopHandler {
 public:
  // The page served and the web view's initialisation script.
  std::function<gp::SchemeResponse(const gp::SchemeRequest&)> serve = [](const gp::SchemeRequest& r) {
    gp::SchemeResponse res;
    if (r.uri == "qj://app/index.html") {
      res.headers = {{"content-type", "text/html; charset=utf-8"}};
      res.owned_body = kPage;
    } else {
      res.status = 404;
      res.headers = {{"content-type", "text/plain; charset=utf-8"}};
      res.owned_body = "not found";
    }
    return res;
  };
  std::string init = "window.__init = 'init-ran';";
  std::function<bool(const Page&)> done = [](const Page& p) { return !p.navigations.empty() && p.messages.size() >= 2; };
  std::unique_ptr<gp::NativeWindow> window;
  std::unique_ptr<gp::WebView> view;
  std::vector<std::string> messages;
  std::vector<std::string> navigations;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  void can_create_surfaces(gp::ActiveLoop& loop) override {
    auto w = loop.windows().create_window(gp::WindowAttributes{"settings", {1100, 760}, {800, 600}});
    ASSERT_THAT(w, IsOk());
    window = std::move(*w);
    gp::WebViewSpec spec;
    spec.url = "qj://app/index.html";
    spec.initialization_script = init;
    spec.on_ipc_message = [this](std::string text) {
      messages.push_back(text);
      if (text == "loaded:init-ran") {
        // Replies arrive as evaluated scripts; this one clicks a foreign link.
        EXPECT_THAT(view->evaluate_script("window.ipc.postMessage('evaluated:' + 6 * 7);"
                                          "document.getElementById('out').click();"),
                    IsOk());
      }
    };
    spec.on_scheme_request = serve;
    spec.on_navigation = [this](const std::string& url) {
      navigations.push_back(url);
      return false;
    };
    spec.on_new_window = [](const std::string&) {};
    auto v = loop.windows().build_webview(*window, std::move(spec));
    ASSERT_THAT(v, IsOk());
    view = std::move(*v);
    window->set_visible(true);
  }
  void proxy_wake_up(gp::ActiveLoop&) override {}
  void new_events(gp::ActiveLoop&, gp::StartCause) override {}
  void window_event(gp::ActiveLoop&, gp::WindowId, const gp::WindowEvent&) override {}
  void about_to_wait(gp::ActiveLoop& loop) override {
    if (done(*this) || std::chrono::steady_clock::now() - started > 60s) return loop.exit();
    loop.wait_for(100ms);
  }
};

// Headless chromium behind a stand-in on PATH that keeps every argument but
// the app window, which headless chromium opens as a plain page.
class SettingsWindowBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto chromium = vb::sysproc::binary_on_path("chromium");
    if (!chromium) {
      if (std::getenv("CI")) FAIL() << "chromium is not on PATH (scripts/setup.sh installs it)";
      GTEST_SKIP() << "chromium is not on PATH";
    }
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    vb::fsutil_test::spit(bin / "chromium",
                          "#!/bin/sh\n"
                          "echo $$ > '" + pid_file().string() + "'\n"
                          "url=\n"
                          "for a do shift; case \"$a\" in --app=*) url=\"${a#--app=}\";; *) set -- \"$@\" \"$a\";; esac; done\n"
                          "exec '" + chromium->string() + "' --headless --disable-gpu --disable-quic "
                          "--disable-background-networking --disable-component-update --disable-sync \"$@\" \"$url\"\n");
    ::chmod((bin / "chromium").c_str(), 0755);
    options.path = bin.string() + ":/usr/bin:/bin";
    options.metadata_dir = dir.path() / "metadata";
    options.browser_profile_dir = dir.path() / "profile";
  }
  void TearDown() override {
    // The browser was started by this test's stand-in; end it by its id.
    if (std::filesystem::exists(pid_file())) {
      const pid_t pid = std::stoi(vb::fsutil_test::slurp(pid_file()));
      if (pid > 0) ::kill(pid, SIGTERM);
    }
  }
  void run(Page& page) {
    auto platform = gp::native_platform(options);
    ASSERT_THAT(platform, IsOk());
    EXPECT_THAT(platform->loop->run(page), IsOk());
    page.view.reset();
    page.window.reset();
  }
  std::filesystem::path pid_file() const { return dir.path() / "browser.pid"; }

  vb::fsutil_test::TempDir dir;
  gp::NativeOptions options;
};

}  // namespace

TEST_F(SettingsWindowBrowser, TheRealPageReachesTheLoopAndRunsItsScripts) {
  Page page;
  run(page);
  EXPECT_THAT(page.messages, ElementsAre("loaded:init-ran", "evaluated:42"));
  EXPECT_THAT(page.navigations, ElementsAre("https://example.com/docs"));
}

TEST_F(SettingsWindowBrowser, TheEmbeddedPagesBusPostsItsFirstRequest) {
  Page page;
  page.serve = vb::gui::window::scheme::serve_app_scheme;
  page.init = std::string(*vb::web_assets::find("js/ipc-bootstrap.js"));
  page.done = [](const Page& p) { return !p.messages.empty(); };
  run(page);
  ASSERT_FALSE(page.messages.empty());
  // The page's request shape: {id, mount, cmd, args}, the first id 1.
  EXPECT_THAT(page.messages[0], ::testing::MatchesRegex(R"(\{"id":1,"mount":[0-9]+,"cmd":"[a-zA-Z.]+".*)"));
}
