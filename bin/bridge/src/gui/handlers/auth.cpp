// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/auth.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/auth.hpp>
#include <veltranquist_bridge/gui/error/config.hpp>
#include <veltranquist_bridge/gui/first_run/record.hpp>
#include <veltranquist_bridge/gui/handlers/auth/gateway.hpp>
#include <veltranquist_bridge/gui/handlers/auth/jobs.hpp>
#include <veltranquist_bridge/gui/handlers/gateway_probe.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/mcp_registry.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::gui::handlers::auth {

namespace {

namespace setup = ::veltranquist_bridge::auth::setup;
using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

// The configuration folder belongs to another account: its path and owner.
const config::write::ConfigWriteError::ForeignOwner* foreign_owner(const GuiError& error) {
  // The write failure sits at different depths: an Auth error wraps it in a SetupError, a Config
  // error holds it directly. For other errors `write` stays null, and so does the result.
  const config::write::ConfigWriteError* write = nullptr;
  if (const auto* a = error.as<GuiError::Auth>()) {
    if (const auto* w = a->error.as<setup::SetupError::ConfigWrite>()) write = &w->error;
  } else if (const auto* c = error.as<GuiError::Config>()) {
    write = &c->error;
  }
  // The result points into `error` and is valid only as long as that error lives.
  return write ? write->as<config::write::ConfigWriteError::ForeignOwner>() : nullptr;
}

// Prefers the message of the underlying cause and falls back to the error's own.
std::string error_text(const GuiError& error) { return error.source_message().value_or(error.message()); }

}  // namespace

void on_login_requested(app::GuiApp& app, UiEvent::LoginRequested event) {
  auto token = std::string(veltranquist_identifiers::ascii::trim(event.token.expose()));
  // Checked after trimming, so a token of blanks is refused as well. This comes before any
  // cancelling, so an empty entry does not disturb a running sync or sign-in.
  if (token.empty()) {
    const auto text = i18n::t("login-pat-empty");
    app.log_error(text);
    emit::send_unit_result(app, event.reply_to,
                           std::unexpected(BridgeError(ErrorScope::Identity, ErrorCode::InvalidArgs, text)));
    return;
  }
  app.log_info(i18n::t("login-saving"));
  app.state()->cancel_scope(state::CancelScope::Sync);
  // Registers this sign-in under the Login scope, through which `on_logout_requested` can cancel
  // it; `on_login_finished` clears the entry.
  auto cancel = app.state()->install_cancel(state::CancelScope::Login);
  app.context()->tasks().spawn(run_login(std::move(event.reply_to), std::move(token), std::move(event.gateway),
                                         std::move(cancel), app.context(), app.events()));
}

void on_logout_requested(app::GuiApp& app, UiEvent::LogoutRequested event) {
  // A sign-in and a sync are both told to stop before the sign-out job is spawned.
  app.state()->cancel_scope(state::CancelScope::Login);
  app.state()->cancel_scope(state::CancelScope::Sync);
  app.log_info(i18n::t("logout-running"));
  app.context()->tasks().spawn(run_logout(std::move(event.reply_to), app.context(), app.events()));
}

void on_login_finished(app::GuiApp& app, events::JobResult<void> result, const UiEvent::Reply& reply_to) {
  // Done before the outcome is looked at, so success, failure and cancellation all release the
  // scope.
  app.state()->clear_cancel(state::CancelScope::Login);
  if (!result) {
    const auto& error = *result.error();
    if (error.is_cancelled()) {
      app.log_info(i18n::t("login-cancelled"));
      app.state()->reload();
      app.refresh_tray();
      // A cancelled sign-in is answered as a success with no value, and none of the steps after a
      // real sign-in run.
      return emit::send_unit_result(app, reply_to, {});
    }
    BridgeError answer;
    // A folder owned by another account gets its own code and names the path and owner; the
    // remaining failures share Unauthorized and differ only in their text.
    if (const auto* foreign = foreign_owner(error)) {
      answer = BridgeError(
          ErrorScope::Identity, ErrorCode::ElevationRequired,
          i18n::t_args("login-config-foreign-owner", {{"path", foreign->path.string()}, {"owner", foreign->owner}}));
    } else {
      answer = BridgeError(ErrorScope::Identity, ErrorCode::Unauthorized,
                           i18n::t_args("login-failure", {{"error", error_text(error)}}));
    }
    // Logged before `answer` is moved into the reply below.
    app.log_error(answer.message);
    app.state()->reload();
    app.refresh_tray();
    return emit::send_unit_result(app, reply_to, std::unexpected(std::move(answer)));
  }

  app.log_info(i18n::t("login-pull-manifest"));
  // On false, this function sends no answer and starts neither probe nor sync.
  if (!gateway::reload_proxy_config(app, reply_to)) return;
  // Also emptied after a successful sign-out, so entries do not carry over from one credential to
  // the next.
  mcp_registry::clear(app.context()->mcp_slot());
  // Until the probe has shown the new credential to the gateway, a stored token
  // beside the earlier "reachable" would read as a token the gateway rejected.
  app.state()->mark_probing();
  gateway_probe::spawn_probe(app, std::nullopt);
  app.state()->reload();
  app.refresh_tray();
  // With a finished run on record, or one still active, the sign-in goes straight to a sync and
  // host probes. On a first sign-in with neither, it starts the first-use run instead.
  if (first_run::record::read() || app.state()->first_run_active()) {
    // Set before the request is sent, so this sync counts as the one-time automatic one.
    app.auto_sync_done() = true;
    app.events().send_event(UiEvent::SyncRequested{std::nullopt});
    app.probe_all_hosts();
  } else {
    app.events().send_event(UiEvent::FirstRunStart{});
  }
  emit::send_unit_result(app, reply_to, {});
}

void on_logout_finished(app::GuiApp& app, UiEvent::LogoutFinished event) {
  std::expected<void, BridgeError> answer;
  if (!event.result) {
    const auto text = i18n::t_args("logout-failure", {{"error", error_text(*event.result.error())}});
    app.log_error(text);
    // The failure is only stored here: the configuration and state below are reloaded in either
    // case, while the registry and the catalog are cleared only on success.
    answer = std::unexpected(BridgeError(ErrorScope::Identity, ErrorCode::Internal, text));
  } else {
    app.log_info(i18n::t("logout-success"));
    mcp_registry::clear(app.context()->mcp_slot());
    app.state()->clear_inference_catalog();
  }
  if (!gateway::reload_proxy_config(app, event.reply_to)) return;
  app.state()->reload();
  app.refresh_tray();
  // The changed state is emitted ahead of the answer.
  emit::emit_state_if_changed(app);
  emit::send_unit_result(app, event.reply_to, std::move(answer));
}

}  // namespace veltranquist_bridge::gui::handlers::auth
