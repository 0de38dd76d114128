/*
 * Assembles the desktop platform from its options: it names the process, connects GTK to the
 * display, then builds the event loop, tray and desktop services. The loop takes ownership of the
 * windows, and loop, windows and tray share one LoopCore, with one Shell shared by windows and
 * tray. Quitting through the shell posts an exit to that core, so it runs as loop work. A missing
 * display or command runner comes back as error text before any part is created.
 */
#include <veltranquist_bridge/gui/platform/native/entry.hpp>

#include <gtk/gtk.h>

#include <veltranquist_bridge/gui/platform/native/desktop.hpp>
#include <veltranquist_bridge/gui/platform/native/event_loop.hpp>
#include <veltranquist_bridge/gui/platform/native/gtk_windows.hpp>
#include <veltranquist_bridge/gui/platform/native/shell.hpp>
#include <veltranquist_bridge/gui/platform/native/sni_tray.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::gui::platform::native {

std::expected<Platform, std::string> build_platform(const NativeOptions& options) {
  // Both names are set before GTK initialises, because GDK takes the window class from the program
  // name then.
  if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
  if (!options.app_name.empty()) g_set_application_name(options.app_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  std::shared_ptr<user_alert::CommandRunner> runner = options.runner;
  if (!runner) return std::unexpected(std::string("no command runner for the opener"));

  auto core = std::make_shared<LoopCore>();
  auto shell = std::make_shared<Shell>();
  // The menu bar's Quit: leave the loop as the platform's terminate would.
  shell->quit = [core] { core->post([](LoopHandler&, ActiveLoop& loop) { loop.exit(); }); };
  Platform platform;
  platform.loop = std::make_unique<NativeEventLoop>(core, std::make_unique<GtkWindows>(core, shell));
  platform.tray = std::make_shared<SniTray>(core, shell, options.app_name);
  platform.desktop = std::make_shared<SystemDesktop>(options.app_name, options.path, std::move(runner));
  return platform;
}

}  // namespace veltranquist_bridge::gui::platform::native

// C linkage keeps the exported symbol unmangled; the result travels through out.
extern "C" __attribute__((visibility("default"))) void veltranquist_desktop_platform(
    const veltranquist_bridge::gui::platform::NativeOptions& options,
    std::expected<veltranquist_bridge::gui::platform::Platform, std::string>& out) {
  out = veltranquist_bridge::gui::platform::native::build_platform(options);
}
