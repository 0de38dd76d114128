#pragma once
// The desktop application object: answers the event loop's callbacks on the
// main thread, owns the tray, the settings window and the focus server, and
// runs the housekeeping tick that keeps every probe and push current.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/fwd.hpp>

#include <veltranquist_bridge/gui/notify.hpp>
#include <veltranquist_bridge/gui/platform/loop.hpp>

// The parts the application holds are declared here by name only, so a file
// that posts an event or reads the state does not compile the tray, the
// window or the focus server; a file that touches a part includes its header.
namespace veltranquist_models::bridge::host {
enum class HostKind : std::uint8_t;
}
namespace veltranquist_models {
using bridge::host::HostKind;
}
namespace veltranquist_bridge::gui::events {
class UiEventProxy;
}
namespace veltranquist_bridge::gui::state {
class AppState;
}
namespace veltranquist_bridge::gui {
using events::UiEventProxy;
using state::AppState;
}  // namespace veltranquist_bridge::gui
namespace veltranquist_bridge::gui::platform {
class Tray;
class Desktop;
struct Platform;
}  // namespace veltranquist_bridge::gui::platform
namespace veltranquist_bridge::gui::tray {
class Tray;
}
namespace veltranquist_bridge::gui::menu {
class MenuBar;
}
namespace veltranquist_bridge::gui::server {
class FocusServer;
}
namespace veltranquist_bridge::gui::window {
namespace native {
class SettingsWindow;
}
using native::SettingsWindow;
}  // namespace veltranquist_bridge::gui::window

namespace veltranquist_bridge {
class BridgeContext;
}
namespace veltranquist_bridge::activity {
class ActivityLog;
}
namespace veltranquist_bridge::runtime {
template <class T>
class WatchReceiver;
}
namespace veltranquist_bridge::install::schedule {
class StatusCache;
}
namespace veltranquist_bridge::update::automatic {
class UpdateGate;
}
namespace veltranquist_bridge::drive::status {
struct DriveStatus;
}

namespace veltranquist_bridge::update {
struct Platform;
}

namespace veltranquist_bridge::gui::app {

using Clock = std::chrono::steady_clock;
using notify::Signal;
using veltranquist_models::HostKind;

// What the application takes from the process; tests give their own.
struct AppServices {
  // Monotonic time of the housekeeping tick (none: the steady clock).
  std::function<Clock::time_point()> now;
  // Wall-clock seconds for probe ages and the first-use time-out (none: the system clock).
  std::function<std::uint64_t()> now_unix;
  // Admits the automatic update (none: the proxy's gate, else this build's).
  std::shared_ptr<veltranquist_bridge::update::automatic::UpdateGate> update_gate;
  // The autostart status the tray shows (none: the process's cache).
  install::schedule::StatusCache* autostart = nullptr;
  // Resolves and relaunches the installed program after an update (none: this system's).
  const update::Platform* update_platform = nullptr;
};

// Timing of the housekeeping tick.
inline constexpr std::chrono::seconds kSleepGap{60};
inline constexpr std::uint64_t kGatewayProbeAgeSecs = 30;
inline constexpr std::uint64_t kHostProbeAgeSecs = 30;
inline constexpr std::uint64_t kProxyProbeAgeSecs = 30;
inline constexpr std::uint64_t kFirstRunTimeoutSecs = 300;
inline constexpr std::chrono::seconds kStatsPeriod{1};
inline constexpr std::chrono::milliseconds kMaxSleep{1000};

// The desktop's state belongs to the thread that made the application, the
// one that runs the loop; jobs on other threads reach it only through events.
// A touch from another thread is logged and refused with `WrongThread`, in
// every build, as the check is one comparison.
class WrongThread : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class UiThreadCheck {
 public:
  UiThreadCheck() : owner_(std::this_thread::get_id()) {}
  void check() const {
    if (std::this_thread::get_id() != owner_) refuse();
  }

 private:
  [[noreturn]] static void refuse();
  std::thread::id owner_;
};

class GuiApp final : public platform::LoopHandler {
 public:
  // Subscribes to the drive status and takes "now" for the last tick and the
  // last statistics push; every optional part starts absent.
  GuiApp(std::shared_ptr<BridgeContext> context, std::shared_ptr<AppState> state, UiEventProxy events,
         std::shared_ptr<platform::Tray> platform_tray, std::shared_ptr<platform::Desktop> desktop,
         AppServices services = {});
  ~GuiApp() override;
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  void can_create_surfaces(platform::ActiveLoop& loop) override;
  void proxy_wake_up(platform::ActiveLoop& loop) override;
  void new_events(platform::ActiveLoop& loop, platform::StartCause cause) override;
  void window_event(platform::ActiveLoop& loop, platform::WindowId window, const platform::WindowEvent& event) override;
  void about_to_wait(platform::ActiveLoop& loop) override;

  // A tick-caused probe of every registered host application, in registry order.
  void probe_all_hosts();
  void refresh_tray();

  // Activity-log lines, unchanged.
  void log_info(std::string_view text) const;
  void log_warn(std::string_view text) const;
  void log_error(std::string_view text) const;

  // Shows the notification only when the signal is not shown already.
  void notify_once(Signal signal, const std::string& title, const std::string& body);
  // The next `notify_once` of the signal shows again.
  void clear_signal(Signal signal);

  std::uint64_t now_unix() const { return services_.now_unix(); }
  Clock::time_point now() const { return services_.now(); }
  install::schedule::StatusCache& autostart() const { return *services_.autostart; }

  // Fixed at construction and safe on any thread: the sender every job
  // clones, and the context.
  const UiEventProxy& events() const;
  const std::shared_ptr<BridgeContext>& context() const { return context_; }

  // The desktop's state, each part checked to be touched on the UI thread.
  // Absent until the first surface creation builds it, and when building failed.
  std::optional<tray::Tray>& tray();
  std::optional<window::SettingsWindow>& settings_window();
  std::optional<server::FocusServer>& focus_server();
  std::optional<menu::MenuBar>& menu_bar();
  // The page-load token last seen.
  std::optional<std::uint64_t>& page_mount() { return on_ui(page_mount_); }
  // The semantic value of the last state pushed on "state.changed".
  std::optional<boost::json::value>& last_delivered_state();
  // A delivery to the page failed and none has succeeded since.
  bool& delivery_failing() { return on_ui(delivery_failing_); }
  std::shared_ptr<AppState>& state() { return on_ui(state_); }
  // Hosts that already had an unattended repair during this run.
  std::set<HostKind>& unattended_repairs() { return on_ui(unattended_repairs_); }
  bool& auto_sync_done() { return on_ui(auto_sync_done_); }
  std::shared_ptr<platform::Tray>& platform_tray() { return on_ui(platform_tray_); }
  std::shared_ptr<platform::Desktop>& desktop() { return on_ui(desktop_); }
  AppServices& services() { return on_ui(services_); }

 private:
  void tick_drive();
  template <class T>
  T& on_ui(T& part) const {
    ui_thread_.check();
    return part;
  }

  // The tray, the window, the focus server, the menu bar, the last state
  // pushed and the event sender, in app/parts.hpp.
  struct Parts;

  UiThreadCheck ui_thread_;
  std::unique_ptr<Parts> parts_;
  std::optional<std::uint64_t> page_mount_;
  bool delivery_failing_ = false;
  Clock::time_point last_tick_;
  Clock::time_point last_stats_push_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<BridgeContext> context_;
  std::set<Signal> shown_signals_;
  std::set<HostKind> unattended_repairs_;
  std::unique_ptr<runtime::WatchReceiver<std::uint64_t>> drive_watch_;
  // The stamp of the newest drive notice already shown.
  std::uint64_t last_drive_notice_ = 0;
  bool auto_sync_done_ = false;
  std::shared_ptr<platform::Tray> platform_tray_;
  std::shared_ptr<platform::Desktop> desktop_;
  AppServices services_;
};

// The tray's Drive line for a status: the code's line, with the editing count
// when someone edits.
std::string drive_line_text(const drive::status::DriveStatus& status);

}  // namespace veltranquist_bridge::gui::app

namespace veltranquist_bridge::gui {

using app::GuiApp;

// The desktop application on the given platform until the user quits; true
// when the loop failed (the launcher's exit status).
bool run(std::shared_ptr<BridgeContext> context, platform::Platform platform);

// Every activity line, as it is appended, is posted for the page's "log" channel.
void push_activity_to_page(activity::ActivityLog& log, UiEventProxy events);

// A thread that posts `Quit` for every interrupt signal; the error text when
// it cannot be installed.
std::expected<void, std::string> install_termination_handlers(UiEventProxy events);

}  // namespace veltranquist_bridge::gui
