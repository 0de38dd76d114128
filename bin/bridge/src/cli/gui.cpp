// `gui`, and no word from the application bundle: the desktop application
// behind the single-instance lock.
#include <veltranquist_bridge/basedirs.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/single_instance/desktop_launch.hpp>
#include <veltranquist_bridge/single_instance/lock.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/user_alert.hpp>

namespace veltranquist_bridge::cli::gui {

ExitStatus cmd_gui(const Invocation& in) {
  const auto& b = brand::get();
  single_instance::DesktopLaunch launch;
  launch.lock_path = single_instance::lock_path(basedirs::data_local_dir(), b.short_name);
  launch.app_name = std::string(b.app_name);
  // The desktop application itself (on the main thread until it quits) is not
  // in this build.
  launch.run_gui = [&in] { return static_cast<int>(code(not_available(in))); };
  launch.diag = [](std::string_view t) { stdio::diag(t); };
  launch.alert = [](std::string_view title, std::string_view text) { user_alert::alert_user(title, text); };
  return from_code(static_cast<std::uint8_t>(single_instance::desktop_launch(launch)));
}

}  // namespace veltranquist_bridge::cli::gui
