// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/profile.hpp>
#include <veltranquist_bridge/gui/handlers/profile/job.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_bridge/wire/profile.hpp>

namespace veltranquist_bridge::gui::handlers::profile {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::profile";

using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

// Turns the outcome of build_profile, a view or a returned error alike, into one
// ProfileFetchFinished event. The snapshot and the reply target are held by value in the
// coroutine; the client is only referenced and has to live until the task ends.
runtime::Task<void> run(UiEventProxy events, AppStateSnapshot snapshot, const gateway::http::Client& http,
                        std::optional<wire::ipc::ReplyTarget> reply_to) {
  auto result = co_await build_profile(std::move(snapshot), http);
  events.send_event(UiEvent::ProfileFetchFinished{std::move(result), std::move(reply_to)});
}

}  // namespace

// Takes the snapshot now, so the fetch works with the state at the time of the request, and
// returns without waiting; on_profile_fetch_finished gives the answer.
void on_profile_fetch_requested(app::GuiApp& app, UiEvent::ProfileFetchRequested event) {
  app.context()->tasks().spawn(
      run(app.events(), app.state()->snapshot(), app.context()->http_client(), std::move(event.reply_to)));
}

void on_profile_fetch_finished(app::GuiApp& app, UiEvent::ProfileFetchFinished event) {
  // The first dereference opens the expected, the second the shared pointer to the view.
  if (event.result) return emit::send_result(app, event.reply_to, wire::profile::reply_value(**event.result));
  const auto& error = *event.result.error();
  // build_profile gives this error when the credential cache holds no bearer with enough life
  // left. It is kept out of the app's error log, unlike the failures below.
  if (error.is<GuiError::NotAuthenticated>()) {
    obs::info(kTarget, "profile fetch skipped: not authenticated yet");
    // Expected before the first sign-in: answered, never pushed as an error.
    if (event.reply_to) {
      emit::send_reply(app, event.reply_to->mount, event.reply_to->id,
                       wire::ipc::IpcReplyPayload::failure(
                           BridgeError(ErrorScope::Identity, ErrorCode::Internal, "not authenticated")));
    }
    return;
  }
  obs::warn(kTarget, "profile fetch failed", {obs::Field{"error", error.message()}});
  auto failure = BridgeError::from_error(ErrorScope::Identity, ErrorCode::Internal, error);
  // The message is used here, before failure is moved into the reply.
  app.log_error("profile fetch failed: " + failure.message);
  emit::send_result(app, event.reply_to, std::unexpected(std::move(failure)));
}

}  // namespace veltranquist_bridge::gui::handlers::profile
