/*
 * Checks that underscores in tray item texts arrive doubled in the menu a panel reads over the
 * bus. The test starts a private X server and a private message bus, builds a menu through the
 * native tray classes, and reads it back over a second connection that plays the panel. Both ends
 * live in one process, so the helpers that wait for a reply also turn the default main context,
 * which lets the exporting side get on with its work. The display has to be in the environment
 * before GTK initialises, and the bus has to be up before the tray is made.
 */
#include <veltranquist_bridge/gui/platform/native/event_loop.hpp>
#include <veltranquist_bridge/gui/platform/native/shell.hpp>
#include <veltranquist_bridge/gui/platform/native/sni_tray.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/sysproc.hpp>

namespace vb = veltranquist_bridge;
namespace gp = vb::gui::platform;
using ::testing::Contains;

namespace {

// An unset PATH is passed on as no value, because a string_view must not be built from a null
// pointer.
bool on_path(const char* tool) {
  const char* path = std::getenv("PATH");
  return vb::sysproc::binary_on_path_in(tool, path ? std::optional<std::string_view>(path) : std::nullopt).has_value();
}

// A private X server for GTK, started with -displayfd so the display number
// is the one it chose. GTK keeps its connection for the rest of the process,
// so the server lives until the process exits.
class XServer {
 public:
  // A failed pipe, fork or exec leaves display_ empty, and the test checks for that. When exec
  // fails the child exits with 127, its end of the pipe closes and the read loop ends without a
  // digit.
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // pipe() sets no close-on-exec flag, so the write end survives exec and the server can be
      // given its number as text.
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; with it open, the read would block forever
    // if the child died silently. A server that writes "99\n" gives the display ":99".
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  // The guard matters: pid_ is -1 without a child, and kill(-1, ...) would signal every process
  // this user may signal.
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The exported menu's layout; the menu server exports itself once it has the
// bus, a few main-loop rounds after it is made.
GVariant* layout_of(GDBusConnection* panel, const char* item_bus_name) {
  // This lives on the stack and the callback writes to it, so the function must not return before
  // done is set.
  struct Call {
    GVariant* reply = nullptr;
    bool done = false;
  } call;
  g_dbus_connection_call(
      panel, item_bus_name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        // A failed call gives a null reply, so done is what tells a failure from a call still
        // pending.
        c->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        c->done = true;
      },
      &call);
  while (!call.done) g_main_context_iteration(nullptr, TRUE);
  return call.reply;
}

// The labels of the exported menu, read over the bus as a panel reads them.
std::vector<std::string> exported_labels(GDBusConnection* panel, const char* item_bus_name) {
  std::vector<std::string> out;
  GVariant* reply = nullptr;
  // A call made before the menu is exported fails, so it is retried up to 100 times with 50 ms
  // between, about 5 s of sleeping. Pending main-loop work is run after each try to let the export
  // proceed.
  for (int attempt = 0; attempt < 100 && reply == nullptr; ++attempt) {
    reply = layout_of(panel, item_bus_name);
    if (reply == nullptr) g_usleep(50'000);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  if (reply == nullptr) return out;
  // Child 0 of the reply is the revision and child 1 the root item, a triple of id, properties and
  // children. The children are boxed in variants, hence the extra unwrapping in the loop.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // "&s" borrows the text from props, so it is copied into out before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

}  // namespace

// The exported menu marks an access key with an underscore and shows "__" as
// one; an item's text is never read as a mnemonic, before or after a change.
TEST(SniTrayMenu, UnderscoresInItemTextsReachThePanelAsUnderscores) {
  if (!on_path("Xvfb") || !on_path("dbus-daemon")) {
    if (std::getenv("CI") != nullptr) FAIL() << "Xvfb and dbus-daemon are needed; run scripts/setup.sh";
    GTEST_SKIP() << "Xvfb or dbus-daemon not installed";
  }
  static XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // Bringing the test bus up also points the session bus address in the environment at it, so
  // later session lookups land there.
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  GDBusConnection* panel =
      g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  ASSERT_NE(panel, nullptr);
  {
    // The inner scope destroys item, menu and tray while the bus is still running.
    gp::native::SniTray tray(std::make_shared<gp::native::LoopCore>(), std::make_shared<gp::native::Shell>(), "Bridge");
    auto menu = tray.create_menu();
    auto identity = menu->append_item("identity", "Checking gateway…", false);
    auto drive = menu->append_item("drive", "Drive: my_docs", false);
    auto autostart = menu->append_item("autostart", "Start_at_login", true, false);
    ASSERT_TRUE(identity && drive && autostart);
    gp::StatusItemSpec spec;
    spec.icon = gp::RgbaImage{{0, 0, 0, 255}, 1, 1};
    spec.menu = menu;
    auto item = tray.create_status_item(std::move(spec));
    ASSERT_TRUE(item);
    (*identity)->set_text("Signed in as a_b__c@example.com");

    // This is the process-wide shared session connection. Its unique name serves as the address at
    // which the panel asks for the menu.
    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    const std::string name = g_dbus_connection_get_unique_name(own);
    g_object_unref(own);
    const auto labels = exported_labels(panel, name.c_str());
    // One underscore becomes two and two become four, so a_b__c reads a__b____c; this text was set
    // after the item existed.
    EXPECT_THAT(labels, Contains("Signed in as a__b____c@example.com"));
    EXPECT_THAT(labels, Contains("Drive: my__docs"));
    EXPECT_THAT(labels, Contains("Start__at__login"));
  }
  g_object_unref(panel);
  g_test_dbus_down(bus);
  g_object_unref(bus);
}
