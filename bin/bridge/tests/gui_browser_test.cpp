// The settings window in a real browser: Debian's chromium, headless, started
// by the platform layer itself through a stand-in on PATH that only adds the
// headless flags, so the private start page, the launch cookie, the shim and
// the event stream all run as they do for a user.
#include <veltranquist_bridge/gui/platform/platform.hpp>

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
    spec.initialization_script = "window.__init = 'init-ran';";
    spec.on_ipc_message = [this](std::string text) {
      messages.push_back(text);
      if (text == "loaded:init-ran") {
        // Replies arrive as evaluated scripts; this one clicks a foreign link.
        EXPECT_THAT(view->evaluate_script("window.ipc.postMessage('evaluated:' + 6 * 7);"
                                          "document.getElementById('out').click();"),
                    IsOk());
      }
    };
    spec.on_scheme_request = [](const gp::SchemeRequest& r) {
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
    const bool done = !navigations.empty() && messages.size() >= 2;
    if (done || std::chrono::steady_clock::now() - started > 60s) return loop.exit();
    loop.wait_for(100ms);
  }
};

}  // namespace

TEST(SettingsWindowBrowser, TheRealPageReachesTheLoopAndRunsItsScripts) {
  const auto chromium = vb::sysproc::binary_on_path("chromium");
  if (!chromium) {
    if (std::getenv("CI")) FAIL() << "chromium is not on PATH (scripts/setup.sh installs it)";
    GTEST_SKIP() << "chromium is not on PATH";
  }
  vb::fsutil_test::TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto pid_file = dir.path() / "browser.pid";
  std::filesystem::create_directories(bin);
  // The stand-in keeps every argument but the app window, which headless
  // chromium opens as a plain page.
  vb::fsutil_test::spit(bin / "chromium",
                        "#!/bin/sh\n"
                        "echo $$ > '" + pid_file.string() + "'\n"
                        "url=\n"
                        "for a do shift; case \"$a\" in --app=*) url=\"${a#--app=}\";; *) set -- \"$@\" \"$a\";; esac; done\n"
                        "exec '" + chromium->string() + "' --headless --disable-gpu --disable-quic "
                        "--disable-background-networking --disable-component-update --disable-sync \"$@\" \"$url\"\n");
  ::chmod((bin / "chromium").c_str(), 0755);

  gp::NativeOptions options;
  options.path = bin.string() + ":/usr/bin:/bin";
  options.metadata_dir = dir.path() / "metadata";
  options.browser_profile_dir = dir.path() / "profile";
  auto platform = gp::native_platform(options);
  ASSERT_THAT(platform, IsOk());
  Page page;
  EXPECT_THAT(platform->loop->run(page), IsOk());

  EXPECT_THAT(page.messages, ElementsAre("loaded:init-ran", "evaluated:42"));
  EXPECT_THAT(page.navigations, ElementsAre("https://example.com/docs"));

  // The browser was started by this test's stand-in; end it by its id.
  if (std::filesystem::exists(pid_file)) {
    const pid_t pid = std::stoi(vb::fsutil_test::slurp(pid_file));
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  page.view.reset();
  page.window.reset();
}
