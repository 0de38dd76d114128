/*
 * Routes each UI event to the function that serves it. The two entry points at the end wrap the
 * application in a table object and give the event to `take`, which picks the overload by the
 * case's type and moves the case into it. The overloads hold no logic of their own: they forward
 * to the handler modules, at times unpacking the event for a function that several cases share. An
 * event without an overload comes back whole, so the caller can offer it elsewhere.
 */
#include <veltranquist_bridge/gui/handlers.hpp>

#include <veltranquist_bridge/gui/handlers/auth.hpp>
#include <veltranquist_bridge/gui/handlers/auth/gateway.hpp>
#include <veltranquist_bridge/gui/handlers/auth/session.hpp>
#include <veltranquist_bridge/gui/handlers/autostart.hpp>
#include <veltranquist_bridge/gui/handlers/diagnostics.hpp>
#include <veltranquist_bridge/gui/handlers/gateway_probe.hpp>
#include <veltranquist_bridge/gui/handlers/mcp_auth_probe.hpp>
#include <veltranquist_bridge/gui/handlers/profile.hpp>
#include <veltranquist_bridge/gui/handlers/purge.hpp>
#include <veltranquist_bridge/gui/handlers/settings_write.hpp>
#include <veltranquist_bridge/gui/handlers/sync.hpp>
#include <veltranquist_bridge/gui/handlers/update.hpp>
#include <veltranquist_bridge/gui/handlers/validate.hpp>
#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::gui::handlers {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers";

void log_handler(const UiEvent& event) { obs::debug(kTarget, "handler", {{"routine", std::string(event.kind())}}); }

// The case goes to its overload in the table, inside a log span named after
// the event; a case the table has no overload for comes back. The visitor only
// routes, so that each of the event's cases compiles no logging or copy of the event.
template <class Table>
std::optional<UiEvent> take(const Table& table, UiEvent event) {
  const bool handled = std::visit(
      [&](auto& e) {
        // Decided at compile time for each case, with the same test as `RequestCase` and
        // `ResultCase`, so an overload added to a table changes the routing without an edit here.
        // The case is tested as an rvalue because that is how it is passed on.
        if constexpr (std::is_invocable_v<const Table&, decltype(std::move(e))>) {
          // Must come before the call: `e` refers into `event`, and the next line moves its
          // content out.
          log_handler(event);
          table(std::move(e));
          return true;
        } else {
          // Nothing has been moved on this path, so the event can still be returned intact.
          return false;
        }
      },
      event.value);
  // A handled event now holds a moved-from case and must not be handed back.
  if (handled) return std::nullopt;
  return event;
}

}  // namespace

// Throughout both tables a case arrives by value and is moved on, so the handler owns its payload
// and can pass parts of it to a job, as `on_login_requested` does with the reply target and the
// gateway.
void RequestHandlers::operator()(UiEvent::SyncRequested e) const { sync::on_sync_requested(app, std::move(e)); }
void RequestHandlers::operator()(UiEvent::ValidateRequested e) const {
  validate::on_validate_requested(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::OpenLogDirectory e) const {
  diagnostics::on_open_log_directory(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::ProxySecretResetRequested e) const {
  diagnostics::on_reset_proxy_secret(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::ConfigDirRepairRequested e) const {
  diagnostics::on_config_dir_repair_requested(app, std::move(e));
}
// A result by its name, yet it belongs to the request table: `handle_app_request` takes it, and
// `handle_app_event` would hand it back.
void RequestHandlers::operator()(UiEvent::ConfigDirRepairFinished e) const {
  diagnostics::on_config_dir_repair_finished(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::ExportDiagnosticBundle e) const {
  diagnostics::on_export_diagnostic_bundle(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::LoginRequested e) const { auth::on_login_requested(app, std::move(e)); }
void RequestHandlers::operator()(UiEvent::SessionLoginRequested e) const {
  auth::session::on_session_login_requested(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::LogoutRequested e) const { auth::on_logout_requested(app, std::move(e)); }
void RequestHandlers::operator()(UiEvent::PurgeRequested e) const { purge::on_purge_requested(app, std::move(e)); }
// Disconnect shares the purge module, and the two also end in the same function below.
void RequestHandlers::operator()(UiEvent::DisconnectRequested e) const {
  purge::on_disconnect_requested(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::SetGatewayRequested e) const {
  auth::gateway::on_set_gateway_requested(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::GatewayProbeRequested e) const {
  gateway_probe::on_gateway_probe_requested(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::McpAuthProbeRequested e) const {
  mcp_auth_probe::on_mcp_auth_probe_requested(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::ProfileFetchRequested e) const {
  profile::on_profile_fetch_requested(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::UpdateCheckRequested e) const {
  update::on_update_check_requested(app, std::move(e));
}
void RequestHandlers::operator()(UiEvent::UpdateInstallRequested e) const {
  update::on_update_install_requested(app, std::move(e));
}
// The parameter is unnamed because its type alone selects the overload; nothing from the event
// reaches the handler. The autostart toggle below works the same way.
void RequestHandlers::operator()(UiEvent::UpdateRestartRequested) const { update::on_update_restart_requested(app); }
void RequestHandlers::operator()(UiEvent::AutostartToggleRequested) const {
  autostart::on_autostart_toggle_requested(app);
}
void RequestHandlers::operator()(UiEvent::SettingsReadRequested e) const {
  settings_write::on_settings_read_requested(app, std::move(e));
}

void ResultHandlers::operator()(UiEvent::CredentialRejected e) const {
  auth::on_credential_rejected(app, std::move(e));
}
void ResultHandlers::operator()(UiEvent::SyncFinished e) const { sync::on_sync_finished(app, std::move(e)); }
void ResultHandlers::operator()(UiEvent::ValidateFinished e) const {
  validate::on_validate_finished(app, std::move(e));
}
// Token and browser sign-ins have separate requests but one ending. Only `result` is moved out;
// `reply_to` is passed by reference into `e`, which lives until the call returns.
void ResultHandlers::operator()(UiEvent::LoginFinished e) const {
  auth::on_login_finished(app, std::move(e.result), e.reply_to);
}
void ResultHandlers::operator()(UiEvent::SessionLoginFinished e) const {
  auth::on_login_finished(app, std::move(e.result), e.reply_to);
}
void ResultHandlers::operator()(UiEvent::LogoutFinished e) const { auth::on_logout_finished(app, std::move(e)); }
void ResultHandlers::operator()(UiEvent::PurgeFinished e) const {
  // Purge and disconnect differ here only in the two names passed last, success first and failure
  // second. Swapping them would report the opposite outcome.
  purge::finish_device_reset(app, std::move(e.result), e.reply_to, "purge-success", "purge-failure");
}
void ResultHandlers::operator()(UiEvent::DisconnectFinished e) const {
  purge::finish_device_reset(app, std::move(e.result), e.reply_to, "disconnect-success", "disconnect-failure");
}
void ResultHandlers::operator()(UiEvent::SetGatewayFinished e) const {
  auth::gateway::on_set_gateway_finished(app, std::move(e));
}
void ResultHandlers::operator()(UiEvent::GatewayProbeFinished e) const {
  gateway_probe::on_gateway_probe_finished(app, std::move(e));
}
void ResultHandlers::operator()(UiEvent::McpAuthProbeFinished e) const {
  mcp_auth_probe::on_mcp_auth_probe_finished(app, std::move(e));
}
void ResultHandlers::operator()(UiEvent::ProfileFetchFinished e) const {
  profile::on_profile_fetch_finished(app, std::move(e));
}
void ResultHandlers::operator()(UiEvent::UpdateCheckFinished e) const {
  update::on_update_check_finished(app, std::move(e));
}
void ResultHandlers::operator()(UiEvent::UpdateInstallFinished e) const {
  update::on_update_install_finished(app, std::move(e));
}
void ResultHandlers::operator()(UiEvent::UpdateProgress e) const { update::on_update_progress(app, std::move(e)); }

// None means that the table took the event, not that the work succeeded: a LoginRequested with an
// empty token is answered with an error and still gives none. The table object is a temporary that
// holds just a reference to `app`.
std::optional<UiEvent> handle_app_request(app::GuiApp& app, UiEvent event) {
  return take(RequestHandlers{app}, std::move(event));
}

// For example, SyncFinished is consumed here, while SyncRequested has no overload in this table
// and comes back unchanged.
std::optional<UiEvent> handle_app_event(app::GuiApp& app, UiEvent event) {
  return take(ResultHandlers{app}, std::move(event));
}

}  // namespace veltranquist_bridge::gui::handlers
