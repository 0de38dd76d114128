#pragma once
// What the window side and the menu side of this platform share on the main
// thread: the menu bar waits here for the settings window to hold it, and the
// menu bar's standard items reach the window and its web view through here.
#include <functional>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace veltranquist_bridge::gui::platform::native {

struct Shell {
  // Owned references (g_object_ref_sink), or null.
  GtkWidget* menu_bar = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* content = nullptr;  // the window's box: menu bar above the web view
  GtkWidget* webview = nullptr;
  GtkAccelGroup* accel = nullptr;  // the menu bar's shortcuts, for the window
  // The standard Quit item: leave the event loop.
  std::function<void()> quit;
  // The standard Hide item: the window's own close handling.
  std::function<void()> hide;

  // Packs the menu bar into the window once both exist.
  void attach_menu_bar();
};

}  // namespace veltranquist_bridge::gui::platform::native
