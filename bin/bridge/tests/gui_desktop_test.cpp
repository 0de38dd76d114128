/*
 * Exercises the Linux desktop through the window helpers, which report failures to the log and not
 * to their caller. Notifications travel over a private D-Bus session bus to a small service run on
 * its own thread, which records what it was shown. Opening and revealing go to xdg-open, found in
 * a temporary PATH folder and answered by a scripted runner, so no real tool starts. The bus must
 * be up and the service ready before a notification is sent, and a log capture must exist before
 * the call it is to observe.
 */
#include <veltranquist_bridge/gui/platform/native/desktop.hpp>
#include <veltranquist_bridge/gui/window.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <veltranquist_bridge/sysproc.hpp>

#include <veltranquist_bridge_testing/obs/capture.hpp>
#include <veltranquist_bridge_testing/user_alert/fake_runner.hpp>

#include "fsutil_test_support.hpp"

namespace vb = veltranquist_bridge;
namespace ua = vb::user_alert;
namespace gw = vb::gui::window;
using ::testing::ElementsAre;
using vb::gui::platform::native::SystemDesktop;

namespace {

// A PATH folder holding stand-ins for the system's tools; the scripted runner
// answers in their place.
struct Tools {
  vb::fsutil_test::TempDir dir;
  // Shared with the desktop, so a test can still script the answers and read the commands after
  // the desktop is made.
  std::shared_ptr<ua::FakeCommandRunner> runner = std::make_shared<ua::FakeCommandRunner>();

  // Puts an executable stub in the folder for each name, because the desktop looks a tool up on
  // PATH before it runs it. An empty list gives a PATH on which nothing is found.
  explicit Tools(std::initializer_list<const char*> present = {"xdg-open"}) {
    for (const char* name : present) {
      vb::fsutil_test::spit(dir.path() / name, "#!/bin/sh\n");
      ::chmod((dir.path() / name).c_str(), 0755);
    }
  }
  std::string tool(const char* name) const { return (dir.path() / name).string(); }
  // The search path is this folder alone, so tools installed on the machine cannot be picked up.
  SystemDesktop desktop() const { return SystemDesktop("Bridge", dir.path().string(), runner); }
  void answer(int status) {
    // The status is captured by value because the responder runs long after answer() has returned.
    runner->set_responder([status](const ua::Command&) { return ua::ExitStatus{status}; });
  }
};

// Gives the field only if exactly one event has the message. A match therefore also proves that
// the event was logged once, while none or two give nullopt.
std::optional<std::string> logged(const vb::obs::capture::Capture& log, std::string_view message,
                                  std::string_view field) {
  auto events = log.with_message(message);
  if (events.size() != 1) return std::nullopt;
  return events[0].field(field);
}

}  // namespace

// A notification service on a private session bus, served from its own
// thread: the desktop's call blocks until the service has answered.
class NotificationService {
 public:
  // By default the service announces "body-markup", which makes the desktop escape the body.
  explicit NotificationService(std::vector<std::string> capabilities = {"body", "body-markup"})
      : capabilities_(std::move(capabilities)) {
    // Starting the test bus points the session bus address of this process at it. That has to
    // happen before the thread connects, or it would reach for the user's own bus.
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // Waits until the name is owned. The predicate covers the case where the service was ready
    // before the wait began.
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~NotificationService() {
    // The loop exists and runs by now, since the constructor waited for a callback delivered by
    // it. The thread is joined before the bus goes down because g_test_dbus_down waits for the
    // shared connection to be released, and serve() does that on its way out.
    g_main_loop_quit(loop_);
    thread_.join();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  struct Shown {
    std::string app, summary, body;
  };
  std::vector<Shown> shown() {
    // The service thread may be adding to the list, so a copy is returned under the lock.
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Runs the whole service on one thread, from connecting to cleaning up, and returns once the
  // destructor quits the loop.
  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration. It is therefore pushed first, so that this thread's loop handles them.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // GDBus checks incoming calls against this description, so the eight inputs and one output of
    // Notify must match what a client sends.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method><method name='GetCapabilities'><arg type='as' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer self) {
          // The callbacks are lambdas without captures, as C function pointers require, so the
          // service arrives through the user data given at registration.
          auto* service = static_cast<NotificationService*>(self);
          if (std::string_view(method) == "GetCapabilities") {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            for (const auto& cap : service->capabilities_) g_variant_builder_add(&caps, "s", cap.c_str());
            // g_variant_new consumes the builder, so it needs no clearing of its own.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
          }
          const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          guint32 replaces = 0;
          // "&s" borrows the text from params without copying. The pointers are good only during
          // this call, and push_back below copies them into strings.
          g_variant_get_child(params, 0, "&s", &app);
          g_variant_get_child(params, 1, "u", &replaces);
          g_variant_get_child(params, 2, "&s", &icon);
          g_variant_get_child(params, 3, "&s", &summary);
          g_variant_get_child(params, 4, "&s", &body);
          {
            // The entry is stored before the reply is sent. The sender blocks for that reply, so
            // shown() already includes the notification when notify_user returns.
            std::lock_guard lock(service->mutex_);
            service->shown_.push_back({app, summary, body});
          }
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is claimed, so a client that can see the name also
    // finds the methods behind it.
    g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_bus_own_name_on_connection(
        c, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* service = static_cast<NotificationService*>(self);
          std::lock_guard lock(service->mutex_);
          // Set under the mutex, which also makes the loop_ written earlier on this thread visible
          // to the constructor's thread.
          service->ready_ = true;
          service->ready_cv_.notify_all();
        },
        nullptr, this, nullptr);
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    // Drops this thread's reference to the shared connection, which the bus shutdown in the
    // destructor waits for.
    g_object_unref(c);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::vector<std::string> capabilities_;
  GTestDBus* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Started in the constructor's body, not in the initializer list, so the members declared below
  // it are already built when the thread first uses them.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::vector<Shown> shown_;
};

// An unset PATH is passed on as nullopt, since building a string_view from a null pointer is
// undefined.
bool have_dbus_daemon() {
  return vb::sysproc::binary_on_path_in(
             "dbus-daemon", std::getenv("PATH") ? std::optional<std::string_view>(std::getenv("PATH")) : std::nullopt)
      .has_value();
}

// Setup installs dbus-daemon: missing, it fails the test in CI and skips it elsewhere.
#define VQ_REQUIRE_DBUS_DAEMON()                                                                  \
  do {                                                                                            \
    if (!have_dbus_daemon()) {                                                                    \
      if (std::getenv("CI") != nullptr) FAIL() << "dbus-daemon is missing; run scripts/setup.sh"; \
      GTEST_SKIP() << "dbus-daemon not installed";                                                \
    }                                                                                             \
  } while (false)

TEST(NotifyUser, QuotesAreDroppedAndTheTextsReachTheNotificationService) {
  VQ_REQUIRE_DBUS_DAEMON();
  NotificationService service;
  Tools tools;
  SystemDesktop desktop = tools.desktop();
  vb::obs::capture::Capture log;
  // Both the apostrophe and the double quotes are removed, so the body arrives as "Its notes.md
  // again".
  gw::notify_user(desktop, "Drive kept your edit", "It's \"notes.md\" again");
  // An empty title is still sent, and the body has markup characters to escape.
  gw::notify_user(desktop, "", "a < b & c");
  const auto shown = service.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app, "Bridge");
  EXPECT_EQ(shown[0].summary, "Drive kept your edit");
  EXPECT_EQ(shown[0].body, "Its notes.md again");
  EXPECT_EQ(shown[1].summary, "");
  // This service reads markup in bodies, so they travel escaped.
  EXPECT_EQ(shown[1].body, "a &lt; b &amp; c");
  EXPECT_EQ(log.with_message("notifying user").size(), 2u);
  EXPECT_TRUE(log.with_message("failed to notify user").empty());
  EXPECT_TRUE(tools.runner->commands().empty()) << "no notifier tool is run";
}

TEST(NotifyUser, AServiceThatReadsNoMarkupGetsTheBodyAsItIs) {
  VQ_REQUIRE_DBUS_DAEMON();
  // Without "body-markup" in the list, the same characters must arrive unescaped.
  NotificationService service({"body", "actions"});
  Tools tools;
  SystemDesktop desktop = tools.desktop();
  gw::notify_user(desktop, "Drive kept your edit", "R&D <b>plan</b>.md changed elsewhere");
  const auto shown = service.shown();
  ASSERT_EQ(shown.size(), 1u);
  // Shown as plain text there: an entity would appear as it is written.
  EXPECT_EQ(shown[0].body, "R&D <b>plan</b>.md changed elsewhere");
}

TEST(NotifyUser, NoNotificationServiceIsALoggedFailure) {
  VQ_REQUIRE_DBUS_DAEMON();
  // A bus runs here, but no one owns the notification name, so the call itself fails and not the
  // connection.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  {
    // The inner scope ends the desktop's life before the bus is taken down.
    Tools tools;
    SystemDesktop desktop = tools.desktop();
    vb::obs::capture::Capture log;
    gw::notify_user(desktop, "t", "b");
    const auto error = logged(log, "failed to notify user", "error");
    ASSERT_TRUE(error);
    // What follows the prefix is the bus's own error text, which is left open.
    EXPECT_THAT(*error, ::testing::StartsWith("the notification service did not take it: "));
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

TEST(OpenAndReveal, GoThroughTheOpener) {
  Tools tools;
  SystemDesktop desktop = tools.desktop();
  vb::obs::capture::Capture log;
  gw::open_external_url(desktop, "https://example.com/a b");
  gw::open_path(desktop, "/home/u/.config/bridge");
  gw::reveal_path(desktop, "/Applications/Bridge.app");
  // A path that starts with a dash would be read by the opener as an option, so it is sent as
  // "./-rf".
  gw::open_path(desktop, "-rf");
  const auto commands = tools.runner->commands();
  ASSERT_EQ(commands.size(), 4u);
  for (const auto& c : commands) EXPECT_EQ(c.program, tools.tool("xdg-open"));
  // The address stays one argument despite its space, as no shell splits it.
  EXPECT_THAT(commands[0].args, ElementsAre("https://example.com/a b"));
  EXPECT_THAT(commands[1].args, ElementsAre("/home/u/.config/bridge"));
  // Revealing opens the folder that contains the item, so "/Applications/Bridge.app" becomes
  // "/Applications".
  EXPECT_THAT(commands[2].args, ElementsAre("/Applications"));
  EXPECT_THAT(commands[3].args, ElementsAre("./-rf"));
  EXPECT_EQ(logged(log, "opening external url", "url"), "https://example.com/a b");
  // Of the four calls, only the external url is logged on success.
  EXPECT_EQ(log.events().size(), 1u);
}

TEST(OpenAndReveal, FailuresAreLoggedAndSwallowed) {
  Tools tools;
  // Every command now exits with status 2, which appears in the logged error. The helpers return
  // normally all the same.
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

  // With no stub in the folder the lookup itself fails, and the error says so in place of an exit
  // status.
  Tools none({});
  SystemDesktop bare = none.desktop();
  // A fresh capture is needed because the first one already holds a "failed to open path" event,
  // and logged() accepts only one.
  vb::obs::capture::Capture log2;
  gw::open_path(bare, "/tmp");
  EXPECT_EQ(logged(log2, "failed to open path", "error"), "xdg-open is not on PATH");
}
