#include <veltranquist_bridge/gui/app.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/drive/notice.hpp>
#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_bridge/gui/dispatch.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/handlers/auth.hpp>
#include <veltranquist_bridge/gui/handlers/auto_update.hpp>
#include <veltranquist_bridge/gui/menu.hpp>
#include <veltranquist_bridge/gui/platform/platform.hpp>
#include <veltranquist_bridge/gui/server.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/tray.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/gui/window/native.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/install/schedule.hpp>
#include <veltranquist_bridge/integration/registry.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>
#include <veltranquist_bridge/proxy/server.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_bridge/update/automatic.hpp>
#include <veltranquist_bridge/wire/drive.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::app {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::app";

// Seconds from `then` to `now`; a time in the future counts as 0.
std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

AppServices with_defaults(AppServices services, const BridgeContext& context) {
  if (!services.now) services.now = [] { return Clock::now(); };
  if (!services.now_unix) services.now_unix = [] { return activity::now_unix(); };
  if (!services.update_gate) services.update_gate = context.proxy().services().update_gate;
  if (!services.update_gate) services.update_gate = veltranquist_bridge::update::automatic::gate_of_this_build();
  if (services.autostart == nullptr) services.autostart = &install::schedule::process_status();
  if (services.update_platform == nullptr) services.update_platform = &update::system_platform();
  return services;
}

}  // namespace

struct GuiApp::Parts {
  UiEventProxy events;
  std::optional<tray::Tray> tray;
  std::optional<window::SettingsWindow> settings_window;
  std::optional<server::FocusServer> focus_server;
  std::optional<menu::MenuBar> menu_bar;
  std::optional<boost::json::value> last_delivered_state;
};

void UiThreadCheck::refuse() {
  obs::error(kTarget, "desktop state touched off the UI thread");
  throw WrongThread("desktop state touched off the UI thread");
}

GuiApp::GuiApp(std::shared_ptr<BridgeContext> context, std::shared_ptr<AppState> state, UiEventProxy events,
               std::shared_ptr<platform::Tray> platform_tray, std::shared_ptr<platform::Desktop> desktop,
               AppServices services)
    : parts_(std::make_unique<Parts>(Parts{.events = std::move(events)})),
      state_(std::move(state)),
      context_(std::move(context)),
      platform_tray_(std::move(platform_tray)),
      desktop_(std::move(desktop)),
      services_(with_defaults(std::move(services), *context_)) {
  drive_watch_ = std::make_unique<runtime::WatchReceiver<std::uint64_t>>(context_->drive().subscribe());
  last_tick_ = services_.now();
  last_stats_push_ = last_tick_;
}

GuiApp::~GuiApp() = default;

const UiEventProxy& GuiApp::events() const { return parts_->events; }
std::optional<tray::Tray>& GuiApp::tray() { return on_ui(parts_->tray); }
std::optional<window::SettingsWindow>& GuiApp::settings_window() { return on_ui(parts_->settings_window); }
std::optional<server::FocusServer>& GuiApp::focus_server() { return on_ui(parts_->focus_server); }
std::optional<menu::MenuBar>& GuiApp::menu_bar() { return on_ui(parts_->menu_bar); }
std::optional<boost::json::value>& GuiApp::last_delivered_state() { return on_ui(parts_->last_delivered_state); }

void GuiApp::log_info(std::string_view text) const { context_->activity().append(text); }
void GuiApp::log_warn(std::string_view text) const { context_->activity().append_warn(text); }
void GuiApp::log_error(std::string_view text) const { context_->activity().append_error(text); }

void GuiApp::notify_once(Signal signal, const std::string& title, const std::string& body) {
  if (!shown_signals_.insert(signal).second) return;
  if (desktop_) window::notify_user(*desktop_, title, body);
}

void GuiApp::clear_signal(Signal signal) { shown_signals_.erase(signal); }

void GuiApp::probe_all_hosts() {
  for (const auto* host : integration::registry::host_apps()) {
    parts_->events.send_event(hosts::HostUiEvent::ProbeRequested{host->id(), hosts::ProbeCause::Tick, std::nullopt});
  }
}

void GuiApp::refresh_tray() {
  const auto snapshot = state_->snapshot();
  if (!parts_->tray) return;
  if (auto refreshed = tray::refresh(*parts_->tray, snapshot, autostart()); !refreshed) {
    log_error("tray update failed: " + refreshed.error().message());
  }
}

void GuiApp::can_create_surfaces(platform::ActiveLoop& loop) {
  if (!parts_->tray) {
    if (auto auth_state = context_->proxy().auth_state()) {
      context_->tasks().spawn(handlers::auth::watch_credential_state(std::move(*auth_state), parts_->events));
    }
    const auto snapshot = state_->snapshot();
    auto built = platform_tray_ ? tray::build(platform_tray_, snapshot, autostart())
                                : std::expected<tray::Tray, GuiError>(std::unexpected(GuiError::TrayBuild{"no tray"}));
    if (!built) {
      stdio::diag("gui: tray init failed: " + built.error().message());
    } else {
      parts_->tray.emplace(std::move(*built));
      if (!parts_->menu_bar) {
        if (auto installed = menu::install(*parts_->tray); !installed) {
          stdio::diag("gui: menu bar init failed: " + installed.error().message());
        } else {
          parts_->menu_bar.emplace(std::move(*installed));
        }
      }
    }
  }
  refresh_tray();
  dispatch::dispatch_event(*this, loop, UiEvent::OpenSettings{});
  parts_->events.send_event(UiEvent::GatewayProbeRequested{std::nullopt});
  probe_all_hosts();
}

void GuiApp::proxy_wake_up(platform::ActiveLoop& loop) {
  auto queued = parts_->events.queue()->take_all();
  for (auto& event : queued) dispatch::dispatch_event(*this, loop, std::move(event));
}

void GuiApp::new_events(platform::ActiveLoop& loop, platform::StartCause cause) {
  if (cause == platform::StartCause::Init || !parts_->tray) return;
  for (auto& event : tray::drain(*parts_->tray)) dispatch::dispatch_event(*this, loop, std::move(event));
}

void GuiApp::window_event(platform::ActiveLoop& loop, platform::WindowId window, const platform::WindowEvent& event) {
  if (!parts_->settings_window || parts_->settings_window->window().id() != window) return;
  if (const auto* theme = std::get_if<platform::window_events::ThemeChanged>(&event)) {
    boost::json::object payload;
    payload["theme"] = theme->dark ? "dark" : "light";
    emit::emit_value(*this, "os.theme-changed", payload);
    return;
  }
  window::native::on_window_event(*this, loop, event);
}

void GuiApp::about_to_wait(platform::ActiveLoop& loop) {
  using GS = state::GatewayStatus;
  // 1. The gap since the last tick tells a resume from sleep.
  const auto now_mono = services_.now();
  const auto gap = std::chrono::duration_cast<std::chrono::seconds>(now_mono - last_tick_);
  last_tick_ = now_mono;
  const bool resumed = gap >= kSleepGap;

  // 2. Gateway probe.
  AppStateSnapshot snapshot;
  if (!resumed) {
    snapshot = state_->snapshot();
    const auto& status = snapshot.gateway_status;
    if (status.is<GS::Unknown>()) {
      parts_->events.send_event(UiEvent::GatewayProbeRequested{std::nullopt});
    } else if (!status.is<GS::Probing>() && (!snapshot.last_probe_at_unix ||
                                             age(now_unix(), *snapshot.last_probe_at_unix) >= kGatewayProbeAgeSecs)) {
      parts_->events.send_event(UiEvent::GatewayProbeRequested{std::nullopt});
    }
  } else {
    log_info("resumed from sleep — re-probing gateway and hosts");
    probe_all_hosts();
    snapshot = state_->snapshot();
    if (!snapshot.gateway_status.is<GS::Probing>())
      parts_->events.send_event(UiEvent::GatewayProbeRequested{std::nullopt});
  }

  // 3. The one automatic sync of this run.
  if (!auto_sync_done_ && snapshot.gateway_status.is<GS::Reachable>() && snapshot.verified_identity &&
      snapshot.token_file_present && !snapshot.sync_in_flight) {
    auto_sync_done_ = true;
    log_info("auto-sync on startup (rehydrating managed MCP registry)…");
    parts_->events.send_event(UiEvent::SyncRequested{std::nullopt});
  }

  // 4. Host probes that are stale and not running.
  snapshot = state_->snapshot();
  const auto now_secs = now_unix();
  for (const auto* host : integration::registry::host_apps()) {
    const auto* entry = snapshot.hosts.get(host->id());
    if (entry != nullptr) {
      if (entry->probing) continue;
      if (entry->snapshot && age(now_secs, entry->snapshot->probed_at_unix) < kHostProbeAgeSecs) continue;
    }
    parts_->events.send_event(hosts::HostUiEvent::ProbeRequested{host->id(), hosts::ProbeCause::Tick, std::nullopt});
  }

  // 5. The local proxy's probe.
  if (!snapshot.hosts.proxy_probing && age(now_secs, snapshot.hosts.proxy.probed_at_unix) >= kProxyProbeAgeSecs) {
    parts_->events.send_event(hosts::HostUiEvent::ProxyProbeRequested{std::nullopt});
  }

  // 6. Automatic update, when the gate admits one.
  snapshot = state_->snapshot();
  {
    using U = update::UpdateUiState;
    const auto& phase = snapshot.update.phase();
    const bool busy = std::holds_alternative<U::Downloading>(phase) || std::holds_alternative<U::Installing>(phase) ||
                      std::holds_alternative<U::Ready>(phase);
    if (snapshot.gateway_status.is<GS::Reachable>() && snapshot.verified_identity && !busy && services_.update_gate) {
      using veltranquist_bridge::update::automatic::Trigger;
      if (auto permit = services_.update_gate->begin(resumed ? Trigger::Wake : Trigger::Schedule)) {
        context_->tasks().spawn(
            handlers::auto_update::stage_automatically(parts_->events, std::move(*permit), context_));
      }
    }
  }

  // 7. First-use time-out.
  snapshot = state_->snapshot();
  if (snapshot.first_run.active && age(now_secs, snapshot.first_run.started_at_unix) >= kFirstRunTimeoutSecs) {
    const auto timeout_error = "timed out after " + std::to_string(kFirstRunTimeoutSecs) + "s";
    state_->update_first_run([&](first_run::FirstRunState& run) {
      for (auto& host : run.hosts) {
        using S = first_run::StepStatus;
        if (host.status == S::Pending || host.status == S::Probing || host.status == S::Generating ||
            host.status == S::Installing) {
          host.status = S::Failed;
          host.error = timeout_error;
        }
      }
    });
    log_warn("First use: setup timed out; continuing with what succeeded.");
    first_run::handlers::finish(*this, false);
  }

  // 8. Drive status.
  tick_drive();

  // 9. Statistics.
  if (now_mono - last_stats_push_ >= kStatsPeriod) {
    last_stats_push_ = now_mono;
    parts_->events.send_event(UiEvent::ProxyStatsTick{});
  }

  // 10.
  loop.wait_for(kMaxSleep);
}

std::string drive_line_text(const drive::status::DriveStatus& status) {
  const auto code = wire::drive::code_of(status);
  const std::string key = std::string("tray-drive-").append(verdict::to_text(code));
  auto line = i18n::t(key);
  if (const auto editing = status.editing_count(); editing > 0) {
    return i18n::t_args("tray-editing-count", {{"line", line}, {"count", editing}});
  }
  return line;
}

void GuiApp::tick_drive() {
  if (!drive_watch_ || !drive_watch_->has_changed()) return;
  drive_watch_->borrow_and_update();
  const auto status = context_->drive().snapshot();
  if (!status) return;

  emit::emit(*this, "drive.changed", wire::drive::DriveStatusPayload::from(*status));
  if (parts_->tray) tray::set_drive_line(*parts_->tray, drive_line_text(*status));

  if (!status->conflicts.empty()) {
    const auto& last = status->conflicts.back();
    notify_once(Signal::DriveConflict, i18n::t("drive-conflict-title"),
                i18n::t_args("drive-conflict-body", {{"path", last.path}, {"sibling", last.sibling}}));
  } else {
    clear_signal(Signal::DriveConflict);
  }

  if (const auto editing = status->editing_count(); editing > 0) {
    notify_once(Signal::DriveEditors, i18n::t("drive-editor-title"),
                i18n::t_args("drive-editor-body", {{"count", editing}}));
  } else {
    clear_signal(Signal::DriveEditors);
  }

  for (const auto& notice : status->notices) {
    if (notice.seq <= last_drive_notice_) continue;
    const auto text = drive::notice::notice_text(*status, notice);
    std::vector<i18n::Arg> args;
    args.reserve(text.args.size());
    for (const auto& [name, value] : text.args) args.emplace_back(name, value);
    if (desktop_) window::notify_user(*desktop_, i18n::t_args(text.title_key, args), i18n::t_args(text.body_key, args));
  }
  if (!status->notices.empty()) last_drive_notice_ = std::max(last_drive_notice_, status->notices.back().seq);
}

}  // namespace veltranquist_bridge::gui::app

namespace veltranquist_bridge::gui {

namespace {

constexpr std::string_view kRunTarget = "veltranquist_bridge::gui::run";

// The interrupt signal reaches a pipe; one thread for the whole process reads
// it and posts `Quit` to the running application, or ends the process the
// default way when none runs.
struct Termination {
  std::mutex mutex;
  std::optional<UiEventProxy> target;
  int pipe_read = -1;
  int pipe_write = -1;
  bool installed = false;
};

Termination& termination() {
  static Termination t;
  return t;
}

std::atomic<int> g_signal_pipe{-1};

extern "C" void on_interrupt(int) {
  const int fd = g_signal_pipe.load();
  if (fd < 0) return;
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
}

void termination_thread(int fd) {
  for (;;) {
    char byte = 0;
    const auto got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    std::optional<UiEventProxy> target;
    {
      std::lock_guard lock(termination().mutex);
      target = termination().target;
    }
    if (target) {
      target->send_event(UiEvent::Quit{});
    } else {
      std::signal(SIGINT, SIG_DFL);
      std::raise(SIGINT);
    }
  }
}

void clear_termination_target() {
  std::lock_guard lock(termination().mutex);
  termination().target.reset();
}

std::string role_text_error() { return "internal error: the GUI was started without owning the proxy"; }

void log_proxy_role(const BridgeContext& context) {
  auto& log = context.activity();
  const auto& role = context.proxy().role();
  if (const auto* serving = std::get_if<proxy::role::Serving>(&role)) {
    const auto port = serving->proxy ? serving->proxy->port() : context.proxy().loopback().port;
    log.append("local proxy listening on 127.0.0.1:" + std::to_string(port));
    if (port != proxy::portfile::kFirstPort) {
      log.append("port " + std::to_string(proxy::portfile::kFirstPort) +
                 " was taken by another listener — host profiles written for it will be rejected until you "
                 "re-apply them");
    }
  } else if (std::holds_alternative<proxy::role::Attached>(role)) {
    log.append_error(role_text_error());
  } else if (const auto* other = std::get_if<proxy::role::AlreadyRunning>(&role)) {
    log.append("another " + std::string(brand::get().display_name) + " bridge from " + other->config_dir +
               " is already serving 127.0.0.1:" + std::to_string(other->port) + "; this window will use it");
  } else if (const auto* failed = std::get_if<proxy::role::Failed>(&role)) {
    log.append("local proxy FAILED to start — host requests will be refused: " + failed->failure.message());
  }
}

}  // namespace

std::expected<void, std::string> install_termination_handlers(UiEventProxy events) {
  auto& t = termination();
  std::lock_guard lock(t.mutex);
  if (!t.installed) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    t.pipe_read = fds[0];
    t.pipe_write = fds[1];
    g_signal_pipe.store(t.pipe_write);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A termination request (a service manager, `kill`) quits as cleanly as an interrupt.
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
      const std::string error = std::strerror(errno);
      std::signal(SIGINT, SIG_DFL);
      g_signal_pipe.store(-1);
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(error);
    }
    try {
      std::thread(termination_thread, t.pipe_read).detach();
    } catch (const std::system_error& e) {
      std::signal(SIGINT, SIG_DFL);
      std::signal(SIGTERM, SIG_DFL);
      g_signal_pipe.store(-1);
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(std::string(e.what()));
    }
    t.installed = true;
  }
  t.target = std::move(events);
  return {};
}

void push_activity_to_page(activity::ActivityLog& log, UiEventProxy events) {
  log.add_emit_hook([events](const activity::LogEntry& entry) {
    boost::json::value payload;
    try {
      payload = veltranquist_json::to_raw(entry);
    } catch (const std::exception&) {
      payload = nullptr;
    }
    events.send_event(UiEvent::IpcEmit{"log", std::move(payload)});
  });
}

bool run(std::shared_ptr<BridgeContext> context, platform::Platform platform) {
  if (!platform.loop) {
    stdio::diag("gui: failed to build event loop: no event loop");
    return true;
  }
  auto queue = std::make_shared<EventQueue>();
  UiEventProxy events(queue, platform.loop->waker());

  if (auto installed = install_termination_handlers(events); !installed) {
    obs::warn(kRunTarget, "ctrl-c handler not installed; quit signal unavailable", {{"error", installed.error()}});
  }

  push_activity_to_page(context->activity(), events);

  auto state = AppState::new_loaded(context);
  log_proxy_role(*context);

  bool failed = false;
  {
    GuiApp app(context, std::move(state), events, platform.tray, platform.desktop);
    if (auto ran = platform.loop->run(app); !ran) {
      stdio::diag("gui: event loop error: " + ran.error());
      failed = true;
    }
  }
  clear_termination_target();
  return failed;
}

}  // namespace veltranquist_bridge::gui
