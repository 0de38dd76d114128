// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/update.hpp>
#include <veltranquist_bridge/gui/handlers/update/job.hpp>

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/proxy/served.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/update.hpp>
#include <veltranquist_json/raw.hpp>

namespace veltranquist_bridge::gui::handlers::update {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::update";
// The longest a restart waits for proxy requests in flight. When it runs out the restart goes on
// anyway.
constexpr std::chrono::seconds kDrainDeadline{5};

namespace engine = ::veltranquist_bridge::update;
using engine::UpdateUiState;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

// The client is held by reference across the await, so its owner must outlive the task. The proxy
// and the reply target are taken by value because the requesting event is gone by the time the
// check ends.
runtime::Task<void> run_check(UiEventProxy events, const gateway::http::Client& http,
                              std::optional<wire::ipc::ReplyTarget> reply_to) {
  auto result = co_await check_for_update(http);
  // The last field marks the check as not automatic. Together with an empty reply target, that is
  // how on_update_check_finished recognises a check from the menu.
  events.send_event(UiEvent::UpdateCheckFinished{std::move(result), std::move(reply_to), false});
}

runtime::Task<void> run_install(UiEventProxy events, const gateway::http::Client& http, std::string version,
                                std::optional<wire::ipc::ReplyTarget> reply_to) {
  auto result = co_await install_update(http, std::move(version), events);
  events.send_event(UiEvent::UpdateInstallFinished{std::move(result), std::move(reply_to)});
}

void notify(app::GuiApp& app, const std::string& title, const std::string& body) {
  if (app.desktop()) window::notify_user(*app.desktop(), title, body);
}

std::string display_name() { return std::string(brand::get().display_name); }

// answer picks one of these two overloads by its result type: a check yields the boxed UI state,
// an install yields the plain record.
boost::json::value json_of(const Boxed<UpdateUiState>& state) { return state->to_json(); }
boost::json::value json_of(const InstalledUpdate& installed) { return veltranquist_json::to_raw(installed); }

// Only a page request is answered; the state shows the outcome either way.
template <class T>
void answer(app::GuiApp& app, const std::optional<wire::ipc::ReplyTarget>& reply_to, const events::JobResult<T>& result,
            std::string_view operation) {
  if (!reply_to) return;
  if (!result) {
    obs::warn(kTarget, "update operation failed",
              {obs::Field{"operation", std::string(operation)}, obs::Field{"error", result.error()->message()}});
    // The page gets the Internal code whatever the kind of error. The warning above adds the
    // operation's name and is logged for page requests only, while the handlers log their own for
    // every failure.
    return emit::send_result(
        app, reply_to,
        std::unexpected(BridgeError::from_error(ErrorScope::Internal, ErrorCode::Internal, *result.error())));
  }
  emit::send_result(app, reply_to, json_of(*result));
}

}  // namespace

void on_update_check_requested(app::GuiApp& app, UiEvent::UpdateCheckRequested event) {
  app.context()->tasks().spawn(run_check(app.events(), app.context()->http_client(), std::move(event.reply_to)));
}

void on_update_install_requested(app::GuiApp& app, UiEvent::UpdateInstallRequested event) {
  // The version comes from the update state, not from the request, so the user installs what the
  // state last offered. install_update compares it with the gateway's current release.
  const auto version = app.state()->snapshot().update.version();
  if (!version) {
    // A plain answer: the page's own button was stale, nothing failed.
    if (!event.reply_to) return;
    return emit::send_reply(app, event.reply_to->mount, event.reply_to->id,
                            wire::ipc::IpcReplyPayload::failure(BridgeError::internal("no update is pending")));
  }
  // Enters the download state at 0 percent before the task is spawned, so the page and the tray
  // react to the click at once and do not wait for the sign-in and the second check.
  app.state()->set_update_state(UpdateUiState::Downloading{*version, 0});
  app.refresh_tray();
  emit::emit_state_if_changed(app);
  app.context()->tasks().spawn(
      run_install(app.events(), app.context()->http_client(), *version, std::move(event.reply_to)));
}

void on_update_check_finished(app::GuiApp& app, UiEvent::UpdateCheckFinished event) {
  // A check has three origins. The page gets an answer and an automatic check changes state and
  // logs quietly, so only the menu, which has no other reply, gets a notification.
  const bool from_menu = !event.reply_to && !event.automatic;
  const std::string running(brand::get().version);
  if (!event.result) {
    const auto message = event.result.error()->message();
    obs::warn(kTarget, "update check failed", {obs::Field{"error", message}});
    app.log_info("update check failed: " + message);
    // Recorded for automatic checks too, so a failed background check replaces the earlier update
    // state.
    app.state()->set_update_state(UpdateUiState::Failed{message});
    if (from_menu) notify(app, display_name() + " could not check for updates", message);
  } else if (std::holds_alternative<UpdateUiState::Current>((*event.result)->phase())) {
    app.state()->set_update_state(UpdateUiState::Current{});
    if (from_menu) {
      app.log_info("up to date (v" + running + ")");
      notify(app, display_name() + " is up to date", "You are on the latest version, v" + running + ".");
    }
  } else {
    // Only logs the version; this handler starts no download itself.
    if (const auto version = (*event.result)->version(); event.automatic && version) {
      app.log_info(*version + " is available; staging it for the next restart");
    }
    // Copied and not moved, because answer still reads event.result at the end.
    app.state()->set_update_state(**event.result);
  }
  app.refresh_tray();
  emit::emit_state_if_changed(app);
  answer(app, event.reply_to, event.result, "update check");
}

void on_update_install_finished(app::GuiApp& app, UiEvent::UpdateInstallFinished event) {
  if (!event.result) {
    const auto message = event.result.error()->message();
    // An install without a reply target counts as a background one. The flag only goes to the log;
    // the state becomes Failed either way.
    obs::warn(kTarget, "update install failed",
              {obs::Field{"error", message}, obs::Field::boolean("background", !event.reply_to)});
    app.log_info("update failed: " + message);
    app.state()->set_update_state(UpdateUiState::Failed{message});
  } else {
    // Sent for page installs as well as background ones, since a download can end long after the
    // user looked away. A failure sends no notification.
    notify(app, display_name() + " " + event.result->version + " is ready to install",
           "Restart from the account menu to finish the update.");
    app.state()->set_update_state(UpdateUiState::Ready{event.result->version});
  }
  app.refresh_tray();
  emit::emit_state_if_changed(app);
  answer(app, event.reply_to, event.result, "update install");
}

void on_update_progress(app::GuiApp& app, UiEvent::UpdateProgress event) {
  // Takes the version along with the percentage, as report_progress attached it to the event. Many
  // events can carry the same percentage, and the push below is made only if the state changed.
  app.state()->set_update_progress(event.version, event.percent);
  app.refresh_tray();
  emit::emit_state_if_changed(app);
}

// Works in a fixed order: find the installed path, drain the proxy, start the successor, then
// quit. A failure to find the path or to start the successor returns early and leaves this
// instance running.
void on_update_restart_requested(app::GuiApp& app) {
  const auto& platform = *app.services().update_platform;
  // Resolved before the drain, so that a path failure returns while the proxy is still untouched.
  auto path = engine::installed_path(platform);
  if (!path) {
    obs::warn(kTarget, "update: cannot resolve the installed path to relaunch",
              {obs::Field{"error", path.error().message()}});
    return app.log_info("restart failed: " + path.error().message());
  }
  // Null when no proxy is being served, and then there is nothing to wait for. A drain that misses
  // its deadline is only logged.
  if (auto* served = app.context()->proxy().served()) {
    if (!served->drain(kDrainDeadline))
      app.log_info("restart: proxy requests were still in flight at the drain deadline");
  }
  if (auto started = engine::spawn_successor(*path, platform); !started) {
    obs::warn(kTarget, "update: relaunch failed; leaving this instance running",
              {obs::Field{"error", started.error().message()}});
    return app.log_info("restart failed: " + started.error().message() + "; the update is installed — reopen manually");
  }
  // Reached only once the successor has started, so the user is not left without a running app. It
  // is posted as an event, so this handler returns before the quit is handled.
  app.events().send_event(UiEvent::Quit{});
}

}  // namespace veltranquist_bridge::gui::handlers::update
