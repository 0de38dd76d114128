// `gui`, and no word from the application bundle: the desktop application
// behind the single-instance lock.
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/environment.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/platform/platform.hpp>
#include <veltranquist_bridge/single_instance/desktop_launch.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::cli::gui {

namespace {

namespace desktop = veltranquist_bridge::gui;

// The desktop application on this platform's own layer, on the calling
// thread until the user quits.
int run_desktop(const Invocation& in) {
  auto options = desktop::platform::native_options(*environment::current());
  if (!options) {
    stdio::diag("gui: " + options.error());
    return 1;
  }
  auto platform = desktop::platform::native_platform(*options);
  if (!platform) {
    stdio::diag("gui: failed to build event loop: " + platform.error());
    return 1;
  }
  return desktop::run(in.ctx, std::move(*platform)) ? 1 : 0;
}

}  // namespace

ExitStatus cmd_gui(const Invocation& in) {
  const auto& b = brand::get();
  single_instance::DesktopLaunch launch;
  launch.lock_path = single_instance::lock_path(basedirs::data_local_dir(), b.short_name);
  launch.app_name = std::string(b.app_name);
  launch.run_gui = [&in] { return run_desktop(in); };
  launch.diag = [](std::string_view t) { stdio::diag(t); };
  launch.alert = [](std::string_view title, std::string_view text) { user_alert::alert_user(title, text); };
  return from_code(static_cast<std::uint8_t>(single_instance::desktop_launch(launch)));
}

}  // namespace veltranquist_bridge::cli::gui
