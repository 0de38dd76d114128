#include <veltranquist_bridge/gui/platform/native/desktop.hpp>
#include <veltranquist_bridge/gui/window.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_bridge_testing/user_alert/fake_runner.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace ua = vb::user_alert;
namespace gw = vb::gui::window;
using vb::gui::platform::native::SystemDesktop;
using ::testing::ElementsAre;

namespace {

// A PATH folder holding stand-ins for the system's tools; the scripted runner
// answers in their place.
struct Tools {
  vb::fsutil_test::TempDir dir;
  std::shared_ptr<ua::FakeCommandRunner> runner = std::make_shared<ua::FakeCommandRunner>();

  explicit Tools(std::initializer_list<const char*> present = {"notify-send", "xdg-open"}) {
    for (const char* name : present) {
      vb::fsutil_test::spit(dir.path() / name, "#!/bin/sh\n");
      ::chmod((dir.path() / name).c_str(), 0755);
    }
  }
  std::string tool(const char* name) const { return (dir.path() / name).string(); }
  SystemDesktop desktop() const { return SystemDesktop(dir.path().string(), runner); }
  void answer(int status) {
    runner->set_responder([status](const ua::Command&) { return ua::ExitStatus{status}; });
  }
};

std::optional<std::string> logged(const vb::obs::capture::Capture& log, std::string_view message,
                                  std::string_view field) {
  auto events = log.with_message(message);
  if (events.size() != 1) return std::nullopt;
  return events[0].field(field);
}

}  // namespace

TEST(NotifyUser, QuotesAreDroppedAndTheTextsTravelAsArguments) {
  struct Case {
    const char* title;
    const char* body;
    const char* shown_title;
    const char* shown_body;
  };
  for (const Case& c : {
           Case{"Drive kept your edit", "It's \"notes.md\" again", "Drive kept your edit", "Its notes.md again"},
           Case{"", "body only", "", "body only"},
           // A title that looks like an option stays a title.
           Case{"--help", "$(touch x); `id`", "--help", "$(touch x); `id`"},
       }) {
    SCOPED_TRACE(c.body);
    Tools tools;
    SystemDesktop desktop = tools.desktop();
    vb::obs::capture::Capture log;
    gw::notify_user(desktop, c.title, c.body);
    const auto commands = tools.runner->commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].program, tools.tool("notify-send"));
    EXPECT_THAT(commands[0].args, ElementsAre("--", c.shown_title, c.shown_body));
    EXPECT_EQ(logged(log, "notifying user", "body"), c.body);
    EXPECT_TRUE(log.with_message("failed to notify user").empty());
  }
}

TEST(NotifyUser, OnlyANotifierThatCannotStartIsAFailure) {
  {
    Tools tools;
    tools.answer(1);  // no notification service: not examined
    SystemDesktop desktop = tools.desktop();
    vb::obs::capture::Capture log;
    gw::notify_user(desktop, "t", "b");
    EXPECT_TRUE(log.with_message("failed to notify user").empty());
  }
  {
    Tools tools({"xdg-open"});
    SystemDesktop desktop = tools.desktop();
    vb::obs::capture::Capture log;
    gw::notify_user(desktop, "t", "b");
    EXPECT_EQ(logged(log, "failed to notify user", "error"), "notify-send is not on PATH");
    EXPECT_TRUE(tools.runner->commands().empty());
  }
  {
    Tools tools;
    tools.runner->set_responder([](const ua::Command&) -> std::expected<ua::ExitStatus, std::error_code> {
      return std::unexpected(std::make_error_code(std::errc::permission_denied));
    });
    SystemDesktop desktop = tools.desktop();
    vb::obs::capture::Capture log;
    gw::notify_user(desktop, "t", "b");
    EXPECT_EQ(logged(log, "failed to notify user", "error"),
              tools.tool("notify-send") + ": " + std::make_error_code(std::errc::permission_denied).message());
  }
}

TEST(OpenAndReveal, GoThroughTheOpener) {
  Tools tools;
  SystemDesktop desktop = tools.desktop();
  vb::obs::capture::Capture log;
  gw::open_external_url(desktop, "https://example.com/a b");
  gw::open_path(desktop, "/home/u/.config/bridge");
  gw::reveal_path(desktop, "/Applications/Bridge.app");
  gw::open_path(desktop, "-rf");
  const auto commands = tools.runner->commands();
  ASSERT_EQ(commands.size(), 4u);
  for (const auto& c : commands) EXPECT_EQ(c.program, tools.tool("xdg-open"));
  EXPECT_THAT(commands[0].args, ElementsAre("https://example.com/a b"));
  EXPECT_THAT(commands[1].args, ElementsAre("/home/u/.config/bridge"));
  EXPECT_THAT(commands[2].args, ElementsAre("/Applications"));
  EXPECT_THAT(commands[3].args, ElementsAre("./-rf"));
  EXPECT_EQ(logged(log, "opening external url", "url"), "https://example.com/a b");
  EXPECT_EQ(log.events().size(), 1u);
}

TEST(OpenAndReveal, FailuresAreLoggedAndSwallowed) {
  Tools tools;
  tools.answer(2);
  SystemDesktop desktop = tools.desktop();
  vb::obs::capture::Capture log;
  gw::open_external_url(desktop, "https://example.com/");
  gw::open_path(desktop, "/no/such/folder");
  gw::reveal_path(desktop, "/no/such/Bridge.app");
  EXPECT_EQ(logged(log, "failed to open external url", "error"), "xdg-open: exit status: 2");
  EXPECT_EQ(logged(log, "failed to open external url", "url"), "https://example.com/");
  EXPECT_EQ(logged(log, "failed to open path", "path"), "/no/such/folder");
  EXPECT_EQ(logged(log, "failed to reveal application", "path"), "/no/such/Bridge.app");

  Tools none({});
  SystemDesktop bare = none.desktop();
  vb::obs::capture::Capture log2;
  gw::open_path(bare, "/tmp");
  EXPECT_EQ(logged(log2, "failed to open path", "error"), "xdg-open is not on PATH");
}
