// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/purge.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/handlers/auth/gateway.hpp>
#include <veltranquist_bridge/gui/handlers/purge/removal.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/text_join.hpp>

namespace veltranquist_bridge::gui::handlers::purge {

namespace {

using Leftovers = std::vector<std::string>;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

// Runs one removal as blocking work and sends its outcome as the Finished event the caller names.
// The shared context stays alive through the removal; join_context is only a view, so its text
// must outlive the task, as the two callers' literals do.
template <class Finished>
runtime::Task<> run_removal(std::expected<Leftovers, GuiError> (*removal)(BridgeContext&),
                            std::string_view join_context, UiEvent::Reply reply_to,
                            std::shared_ptr<BridgeContext> context, UiEventProxy events) {
  events::JobResult<Leftovers> result;
  std::string failure;
  try {
    // The lambda refers to the coroutine's own context parameter, which stays alive in the
    // coroutine frame across the await.
    auto remove = [removal, &context] { return removal(*context); };
    auto done = co_await runtime::spawn_blocking(context->runtime(), std::move(remove));
    if (done)
      result = std::move(*done);
    else
      result = std::unexpected(error::share(std::move(done.error())));
  } catch (const std::exception& e) {
    // An exception becomes an ordinary Io error with join_context in front: a purge that throws
    // "x" reports "purge task join: x".
    failure = e.what();
  }
  if (!failure.empty())
    result =
        std::unexpected(error::share(GuiError::Io{fsutil::IoError::other(std::string(join_context) + ": " + failure)}));
  events.send_event(Finished{std::move(result), std::move(reply_to)});
}

}  // namespace

// Cancels what the state tracks and logs the start before the removal is spawned; the outcome
// comes back later as PurgeFinished, together with the reply target.
void on_purge_requested(app::GuiApp& app, UiEvent::PurgeRequested event) {
  app.state()->cancel_all();
  app.log_info(i18n::t("purge-running"));
  app.context()->tasks().spawn(run_removal<UiEvent::PurgeFinished>(
      &purge_device, "purge task join", std::move(event.reply_to), app.context(), app.events()));
}

// Differs from the purge only in the removal function, the texts and the event type.
void on_disconnect_requested(app::GuiApp& app, UiEvent::DisconnectRequested event) {
  app.state()->cancel_all();
  app.log_info(i18n::t("disconnect-running"));
  app.context()->tasks().spawn(run_removal<UiEvent::DisconnectFinished>(
      &disconnect_device, "disconnect task join", std::move(event.reply_to), app.context(), app.events()));
}

// Sorts the outcome into three cases: an error, a finished removal with leftovers, and one with
// none, which alone counts as success. The proxy reload follows in each case, since an incomplete
// removal can also have changed what is on the device.
void finish_device_reset(app::GuiApp& app, events::JobResult<Leftovers> result, const UiEvent::Reply& reply_to,
                         std::string_view success_key, std::string_view failure_key) {
  // Starts as success; only the two failure branches overwrite it.
  std::expected<void, BridgeError> answer;
  if (!result) {
    const auto& error = *result.error();
    // Prefers the text of the underlying cause and uses the error's own message where there is
    // none.
    const auto text = i18n::t_args(failure_key, {{"error", error.source_message().value_or(error.message())}});
    app.log_error(text);
    answer = std::unexpected(BridgeError(ErrorScope::Identity, ErrorCode::Internal, text));
  } else if (!result->empty()) {
    const auto text = i18n::t_args("removal-incomplete", {{"error", text::join(*result, "; ")}});
    app.log_error(text);
    answer = std::unexpected(BridgeError(ErrorScope::Identity, ErrorCode::Internal, text));
  } else {
    app.log_info(i18n::t(success_key));
  }
  // A false return ends the handling here, before the state reload, the tray refresh and the
  // answer below.
  if (!auth::gateway::reload_proxy_config(app, reply_to)) return;
  app.state()->reload();
  app.state()->set_agents_onboarded(false);
  // The confirmation dialog stays open while anything is left to remove.
  if (answer) app.state()->set_pending_device_action(std::nullopt);
  app.refresh_tray();
  emit::emit_state_if_changed(app);
  emit::send_unit_result(app, reply_to, std::move(answer));
}

}  // namespace veltranquist_bridge::gui::handlers::purge
