#include <veltranquist_bridge/gui/platform/platform.hpp>

#include <gtk/gtk.h>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/gui/platform/native/desktop.hpp>
#include <veltranquist_bridge/gui/platform/native/event_loop.hpp>
#include <veltranquist_bridge/gui/platform/native/gtk_windows.hpp>
#include <veltranquist_bridge/gui/platform/native/shell.hpp>
#include <veltranquist_bridge/gui/platform/native/sni_tray.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::gui::platform {

std::expected<NativeOptions, std::string> native_options(const environment::Environment& env) {
  const auto& b = brand::get();
  NativeOptions options;
  options.path = env.path;
  options.app_name = std::string(b.app_name);
  options.program_name = std::string(b.short_name);
  return options;
}

std::expected<Platform, std::string> native_platform(const NativeOptions& options) {
  if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
  if (!options.app_name.empty()) g_set_application_name(options.app_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  std::shared_ptr<user_alert::CommandRunner> runner = options.runner;
  if (!runner) runner = std::make_shared<user_alert::PosixCommandRunner>();

  auto core = std::make_shared<native::LoopCore>();
  auto shell = std::make_shared<native::Shell>();
  // The menu bar's Quit: leave the loop as the platform's terminate would.
  shell->quit = [core] { core->post([](LoopHandler&, ActiveLoop& loop) { loop.exit(); }); };
  Platform platform;
  platform.loop = std::make_unique<native::NativeEventLoop>(core, std::make_unique<native::GtkWindows>(core, shell));
  platform.tray = std::make_shared<native::SniTray>(core, shell, options.app_name);
  platform.desktop = std::make_shared<native::SystemDesktop>(options.app_name, options.path, std::move(runner));
  return platform;
}

}  // namespace veltranquist_bridge::gui::platform
