// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/auth/gateway.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/handlers/auth/blocking.hpp>
#include <veltranquist_bridge/gui/handlers/gateway_probe.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::gui::handlers::auth::gateway {

namespace {

namespace setup = ::veltranquist_bridge::auth::setup;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

// Saves a new gateway in two halves. The request handler trims and checks the URL, then spawns a
// job that writes it on the blocking pool; the job posts `SetGatewayFinished`, and the finish
// handler reloads the proxy and the state and answers the page. The reply target travels through
// the job and its event, so the page is answered once, by whichever step ends the request. The
// `SetGateway` cancel token is installed before the job is spawned and cleared when its end
// arrives.
runtime::Task<> run_set_gateway(UiEvent::Reply reply_to, std::string url, state::CancelToken cancel,
                                std::shared_ptr<BridgeContext> context, UiEventProxy events) {
  bool skipped = false;
  // `skipped` is captured by reference: it lives in this coroutine's frame, which stays suspended
  // while the step runs, and it is read only after the await.
  auto write = [&skipped, url = std::move(url), cancel] {
    // A cancel that came before the write began leaves the file alone.
    if (cancel.is_cancelled()) {
      skipped = true;
      // An empty layout counts as success to `run_setup`, so the flag alone tells a skipped write
      // from a finished one.
      return setup::Result<setup::PathLayout>(setup::PathLayout{});
    }
    return setup::set_gateway_url(url);
  };
  auto written = co_await blocking::run_setup(*context, std::move(write));
  events::JobResult<void> result;
  // Tested before `written`, which holds a success when the write was skipped.
  if (skipped) {
    result = std::unexpected(error::share(GuiError::Cancelled{}));
  } else if (!written) {
    result = std::unexpected(error::share(std::move(written.error())));
  }
  events.send_event(UiEvent::SetGatewayFinished{std::move(result), std::move(reply_to)});
}

}  // namespace

bool reload_proxy_config(app::GuiApp& app, const UiEvent::Reply& reply_to) {
  auto reloaded = app.context()->proxy().reload_runtime_config();
  if (reloaded) return true;
  const auto text = reloaded.error().message();
  app.log_error(text);
  // The page gets its answer here, so a caller that sees false must not send another.
  emit::send_unit_result(app, reply_to, std::unexpected(BridgeError::internal(text)));
  return false;
}

void on_set_gateway_requested(app::GuiApp& app, UiEvent::SetGatewayRequested event) {
  auto url = std::string(veltranquist_identifiers::ascii::trim(event.url));
  if (url.empty()) {
    const auto text = i18n::t("gateway-set-empty");
    app.log_error(text);
    emit::send_unit_result(app, event.reply_to,
                           std::unexpected(BridgeError(ErrorScope::Gateway, ErrorCode::InvalidArgs, text)));
    return;
  }
  app.log_info(i18n::t_args("gateway-saving", {{"url", url}}));
  // Work under the `Sync` scope is cancelled before the gateway changes beneath it.
  app.state()->cancel_scope(state::CancelScope::Sync);
  auto cancel = app.state()->install_cancel(state::CancelScope::SetGateway);
  app.context()->tasks().spawn(
      run_set_gateway(std::move(event.reply_to), std::move(url), std::move(cancel), app.context(), app.events()));
}

void on_set_gateway_finished(app::GuiApp& app, UiEvent::SetGatewayFinished event) {
  // Cleared before the outcome is looked at, so the early return below cannot leave the token
  // installed.
  app.state()->clear_cancel(state::CancelScope::SetGateway);
  // Starts as a success. The cancelled branch leaves it so, and a cancelled save therefore reaches
  // the page without an error.
  std::expected<void, BridgeError> answer;
  if (!event.result && event.result.error()->is_cancelled()) {
    app.log_info(i18n::t("gateway-set-cancelled"));
    app.state()->reload();
  } else if (!event.result) {
    const auto& error = *event.result.error();
    const auto text =
        i18n::t_args("gateway-set-failure", {{"error", error.source_message().value_or(error.message())}});
    app.log_error(text);
    app.state()->reload();
    answer = std::unexpected(BridgeError(ErrorScope::Gateway, ErrorCode::Internal, text));
  } else {
    app.log_info(i18n::t("gateway-saved"));
    // Returning here also keeps the registry as it was and starts no probe, since the proxy did
    // not take the new configuration.
    if (!reload_proxy_config(app, event.reply_to)) return;
    // The registry's upstreams belong to the previous gateway.
    mcp_registry::clear(app.context()->mcp_slot());
    app.state()->reload();
    gateway_probe::spawn_probe(app, std::nullopt);
  }
  app.refresh_tray();
  emit::send_unit_result(app, event.reply_to, std::move(answer));
}

}  // namespace veltranquist_bridge::gui::handlers::auth::gateway
