// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/sync.hpp>
#include <veltranquist_bridge/gui/handlers/sync/answer.hpp>
#include <veltranquist_bridge/gui/handlers/sync/job.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <veltranquist_bridge/brand.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/sync.hpp>
#include <veltranquist_bridge/gui/first_run/handlers.hpp>
#include <veltranquist_bridge/gui/platform/desktop.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/gui/window.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sync/summary.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/text_join.hpp>

namespace veltranquist_bridge::gui::handlers::sync {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::sync";

namespace se = ::veltranquist_bridge::sync::error;
using host_sync::HostFailure;
using host_sync::HostWarning;
using ::veltranquist_bridge::sync::summary::SyncSummary;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

// "{host}: {first line of its error}"
std::string failure_line(const HostFailure& failure) {
  return std::string(veltranquist_models::bridge::host::as_str(failure.host_id)) + ": " +
         ::veltranquist_bridge::sync::summary::first_line(failure.error);
}

// True only when the GuiError holds the sync kind and that kind holds a supersession.
// on_sync_finished uses it to keep such a run out of the failure branch, so it logs no error and
// gives the page no error.
bool is_superseded(const GuiError& error) {
  const auto* sync_error = error.as<GuiError::Sync>();
  return sync_error != nullptr && sync_error->error.get<se::Superseded>() != nullptr;
}

// The page opens the sign-in settings for these.
bool is_credential_failure(const GuiError& error) {
  // The same two kinds that failure_answer maps to the Unauthorized code. A new credential error
  // has to be added in both places, or the page gets the code without the settings being opened.
  const auto* sync_error = error.as<GuiError::Sync>();
  return sync_error != nullptr && (sync_error->error.get<se::NoCredential>() != nullptr ||
                                   sync_error->error.get<se::GatewayUnauthorized>() != nullptr);
}

void host_warning_lines(app::GuiApp& app, const std::vector<HostWarning>& warnings) {
  for (const auto& w : warnings) app.log_warn("[" + std::string(w.host_id.as_str()) + "] " + w.message);
}

// The notification, then one line per failed host.
void partial_failure_notice(app::GuiApp& app, const std::vector<HostFailure>& failures) {
  std::vector<std::string> lines;
  for (const auto& failure : failures) lines.push_back(failure_line(failure));
  // Without a desktop there is no notification, but the log lines below are still written. All
  // hosts share one notification: two failures give one message joined with "; " and two log
  // lines.
  if (app.desktop()) {
    const std::string name(brand::get().display_name);
    window::notify_user(*app.desktop(), name + " synced with failures",
                        "These agents did not update — " + text::join(lines, "; "));
  }
  for (const auto& line : lines) app.log_warn("did not update — " + line);
}

}  // namespace

void on_sync_requested(app::GuiApp& app, UiEvent::SyncRequested event) {
  // One run at a time. The flag is set further down before the job is spawned and cleared first
  // thing in on_sync_finished, so a request that arrives in between never starts a second job.
  if (app.state()->snapshot().sync_in_flight) {
    if (event.reply_to) {
      // Someone is waiting for this answer, so the request is refused at once and not queued.
      emit::send_reply(app, event.reply_to->mount, event.reply_to->id,
                       wire::ipc::IpcReplyPayload::failure(
                           BridgeError(ErrorScope::Marketplace, ErrorCode::Conflict, "sync already in flight")));
    } else {
      // A request from a timer or the menu is remembered as a single flag, not a count: three of
      // them during one run lead to one follow-up run.
      app.state()->set_sync_pending(true);
    }
    return;
  }
  // Set by whichever request starts a run, whether it came from the page or not. A refused or
  // postponed request returns above and leaves it alone.
  app.auto_sync_done() = true;
  // Must come before the state push below, which is how the page sees that the run is on.
  app.state()->set_sync_in_flight(true);
  app.log_info("Sync started…");
  app.refresh_tray();
  emit::emit_sync_progress(app, "started", std::nullopt);
  // A run started from the status-bar menu or a timer is answered to nobody:
  // the pushed state is how the page learns it runs and can offer to cancel it.
  emit::emit_state_if_changed(app);

  // The state keeps the cancel side under the sync scope while the job gets the token through its
  // options. It is installed before the spawn, so the job has it from its first step, and
  // on_sync_finished clears it.
  auto token = app.state()->install_cancel(state::CancelScope::Sync);
  // The sink holds its own copy of the event proxy and no reference to the app, so each step comes
  // back as an event. It is installed before the spawn so that early steps are not lost, and
  // run_sync clears it before posting its end.
  app.context()->progress_sink().install(
      [events = app.events()](const progress::SyncProgress& step) { events.send_event(UiEvent::SyncStep{step}); });
  app.context()->tasks().spawn(run_sync(std::move(event.reply_to), std::move(token), app.context(), app.events()));
}

void on_sync_finished(app::GuiApp& app, UiEvent::SyncFinished event) {
  // Cleared before anything else, so that the state pushed below shows an idle app and a follow-up
  // request gets past the guard in on_sync_requested.
  app.state()->set_sync_in_flight(false);
  app.state()->clear_cancel(state::CancelScope::Sync);

  // Every branch below assigns this. Cancelled and superseded runs are answered as values, not
  // errors, so the page can tell them from a failure by the "cancelled" or "superseded" key.
  std::expected<boost::json::value, BridgeError> answer;
  std::optional<SyncSummary> summary;
  bool cancelled = false;
  bool credential_failure = false;
  if (event.result) {
    // Moves the summary out of the event, so from here on only the local copy may be read. Whether
    // it is set also serves as the success test for the rest of the handler.
    summary = std::move(**event.result);
    const auto line = summary->one_line();
    obs::info(kTarget, "sync completed", {{"summary", line}});
    app.log_info(line);
    host_warning_lines(app, summary->host_warnings);
    emit::emit_sync_progress(app, "completed", line);
    boost::json::object o;
    o["summary"] = line;
    answer = boost::json::value(std::move(o));
  } else if (const auto& error = *event.result.error(); error.is_cancelled()) {
    cancelled = true;
    const auto text = i18n::t("sync-cancelled");
    app.log_info(text);
    emit::emit_sync_progress(app, "cancelled", text);
    boost::json::object o;
    o["cancelled"] = true;
    answer = boost::json::value(std::move(o));
  } else if (is_superseded(error)) {
    const auto text = error.message();
    obs::info(kTarget, "sync superseded", {{"error", text}});
    app.log_info(text);
    // Reported under the same progress phase as a cancellation, with the engine's own message as
    // its text. The local cancelled flag stays false.
    emit::emit_sync_progress(app, "cancelled", text);
    boost::json::object o;
    o["superseded"] = true;
    answer = boost::json::value(std::move(o));
  } else {
    // A partial error without any failed host skips this and is reported like other failures.
    // failure_answer makes the same test, so the notice and the answer agree.
    if (const auto* partial = partial_of(error); partial != nullptr && !partial->host_failures.empty()) {
      partial_failure_notice(app, partial->host_failures);
      host_warning_lines(app, partial->host_warnings);
    }
    // The user's log, the progress event and the page share this message, while the diagnostic log
    // gets the error's own text.
    auto failure = failure_answer(error);
    obs::warn(kTarget, "sync failed", {{"error", error.message()}});
    app.log_error(failure.message);
    emit::emit_sync_progress(app, "failed", failure.message);
    credential_failure = is_credential_failure(error);
    answer = std::unexpected(std::move(failure));
  }

  app.state()->reload();
  // Set after the reload, on top of what the reload brought in. A run without a summary leaves
  // this call out.
  if (summary) app.state()->set_last_sync_report(*summary);
  app.refresh_tray();

  // Read before on_sync_result, so the settings decision below still uses the first-run status
  // from the end of the run, even if that call changes it.
  const bool first_use = app.state()->first_run_active();
  if (first_use) first_run::handlers::on_sync_result(app, cancelled, summary.has_value());

  emit::emit_state_if_changed(app);
  // Follows every outcome, since even a failed run may have updated some hosts. It carries no
  // reply target, so nobody is answered. The probe below follows a success only.
  app.events().send_event(UiEvent::ValidateRequested{std::nullopt});
  if (summary) app.events().send_event(UiEvent::McpAuthProbeRequested{std::nullopt, std::nullopt});
  // Opens only when the page asked for the run: a timer or menu run that lacks credentials does
  // not bring up settings by itself.
  if (event.reply_to && credential_failure && !first_use) app.events().send_event(UiEvent::OpenSettings{});

  emit::send_result(app, event.reply_to, std::move(answer));

  // Posted as an event and not called directly, so it passes the guard again. If another request
  // starts a run first, this one is marked pending once more and is picked up when that run ends.
  if (app.state()->take_sync_pending()) {
    app.log_info("Sync requested during the previous run; starting it now…");
    app.events().send_event(UiEvent::SyncRequested{std::nullopt});
  }
}

}  // namespace veltranquist_bridge::gui::handlers::sync
