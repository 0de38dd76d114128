/*
 * Runs the graphical application from the creation of its event queue to the end of its loop, and
 * turns SIGINT and SIGTERM into an orderly quit. `run` installs the signal handlers, connects the
 * activity log to the page, loads the state and then gives the loop a GuiApp. A signal travels
 * from the handler through a pipe to a detached thread, which posts `Quit` through the event proxy
 * kept in the shared Termination record. That record outlives the application, so its target has
 * to be cleared once the application is gone.
 */
#include <veltranquist_bridge/gui/app.hpp>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/platform/platform.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>
#include <veltranquist_bridge/proxy/served.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::gui {

namespace {

constexpr std::string_view kRunTarget = "veltranquist_bridge::gui::run";

// The interrupt signal reaches a pipe; one thread for the whole process reads
// it and posts `Quit` to the running application, or ends the process the
// default way when none runs.
struct Termination {
  // Guards the fields below. The signal handler must not lock it and reads `g_signal_pipe`
  // instead.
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

// Write end of the pipe for the signal handler, which may interrupt a thread that holds the mutex.
// At -1 there is no pipe and the handler does nothing.
std::atomic<int> g_signal_pipe{-1};

extern "C" void on_interrupt(int) {
  const int fd = g_signal_pipe.load();
  if (fd < 0) return;
  const char byte = 1;
  // POSIX allows write in a signal handler, but not locking or allocating, so posting the event is
  // left to the thread.
  [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
}

void termination_thread(int fd) {
  for (;;) {
    char byte = 0;
    const auto got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    // Copied under the lock and used after it, so posting the event does not hold up
    // clear_termination_target.
    std::optional<UiEventProxy> target;
    {
      std::lock_guard lock(termination().mutex);
      target = termination().target;
    }
    if (target) {
      target->send_event(UiEvent::Quit{});
    } else {
      // The default action is restored first; raising with on_interrupt still installed would only
      // put another byte into the pipe.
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
    // When the role holds no proxy object, the port comes from the loopback settings instead.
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
  // The pipe, the handlers and the thread are set up once per process; after that, a call only
  // replaces the target.
  if (!t.installed) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    t.pipe_read = fds[0];
    t.pipe_write = fds[1];
    // Stored before sigaction, so the handler finds the pipe from its first call on.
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
      // With no thread to read the pipe, signals would vanish into it, so both return to their
      // default action before the pipe is closed.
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
      // An entry that cannot be converted is still sent, with a null payload, so the exception
      // does not reach the code that wrote the log line.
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
    // True means failure, as with the value returned at the end.
    return true;
  }
  auto queue = std::make_shared<EventQueue>();
  UiEventProxy events(queue, platform.loop->waker());

  if (auto installed = install_termination_handlers(events); !installed) {
    // The application runs on without the handlers; only quitting by signal is lost.
    obs::warn(kRunTarget, "ctrl-c handler not installed; quit signal unavailable", {{"error", installed.error()}});
  }

  push_activity_to_page(context->activity(), events);

  auto state = AppState::new_loaded(context);
  log_proxy_role(*context);

  bool failed = false;
  {
    // The inner scope destroys the application before the target is cleared; after that, a signal
    // ends the process by the default action.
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
