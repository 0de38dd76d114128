#include <veltranquist_bridge/gui/handlers.hpp>

#include <veltranquist_bridge/gui/app.hpp>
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

// Runs the routine inside a log span named after the event it handles.
template <class F>
void in_span(std::string_view name, F&& routine) {
  obs::debug(kTarget, "handler", {{"routine", std::string(name)}});
  routine();
}

}  // namespace

std::optional<UiEvent> handle_app_request(app::GuiApp& app, UiEvent event) {
  using E = UiEvent;
  const auto name = event.kind();
  return std::visit(
      [&](auto& e) -> std::optional<UiEvent> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::SyncRequested>) {
          in_span(name, [&] { sync::on_sync_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::ValidateRequested>) {
          in_span(name, [&] { validate::on_validate_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::OpenLogDirectory>) {
          in_span(name, [&] { diagnostics::on_open_log_directory(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::ProxySecretResetRequested>) {
          in_span(name, [&] { diagnostics::on_reset_proxy_secret(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::ConfigDirRepairRequested>) {
          in_span(name, [&] { diagnostics::on_config_dir_repair_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::ConfigDirRepairFinished>) {
          in_span(name, [&] { diagnostics::on_config_dir_repair_finished(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::ExportDiagnosticBundle>) {
          in_span(name, [&] { diagnostics::on_export_diagnostic_bundle(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::LoginRequested>) {
          in_span(name, [&] { auth::on_login_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::SessionLoginRequested>) {
          in_span(name, [&] { auth::session::on_session_login_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::LogoutRequested>) {
          in_span(name, [&] { auth::on_logout_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::PurgeRequested>) {
          in_span(name, [&] { purge::on_purge_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::DisconnectRequested>) {
          in_span(name, [&] { purge::on_disconnect_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::SetGatewayRequested>) {
          in_span(name, [&] { auth::gateway::on_set_gateway_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::GatewayProbeRequested>) {
          in_span(name, [&] { gateway_probe::on_gateway_probe_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::McpAuthProbeRequested>) {
          in_span(name, [&] { mcp_auth_probe::on_mcp_auth_probe_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::ProfileFetchRequested>) {
          in_span(name, [&] { profile::on_profile_fetch_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::UpdateCheckRequested>) {
          in_span(name, [&] { update::on_update_check_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::UpdateInstallRequested>) {
          in_span(name, [&] { update::on_update_install_requested(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::UpdateRestartRequested>) {
          in_span(name, [&] { update::on_update_restart_requested(app); });
        } else if constexpr (std::is_same_v<T, E::AutostartToggleRequested>) {
          in_span(name, [&] { autostart::on_autostart_toggle_requested(app); });
        } else if constexpr (std::is_same_v<T, E::SettingsReadRequested>) {
          in_span(name, [&] { settings_write::on_settings_read_requested(app, std::move(e)); });
        } else {
          return std::move(event);
        }
        return std::nullopt;
      },
      event.value);
}

std::optional<UiEvent> handle_app_event(app::GuiApp& app, UiEvent event) {
  using E = UiEvent;
  const auto name = event.kind();
  return std::visit(
      [&](auto& e) -> std::optional<UiEvent> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::CredentialRejected>) {
          in_span(name, [&] { auth::on_credential_rejected(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::SyncFinished>) {
          in_span(name, [&] { sync::on_sync_finished(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::ValidateFinished>) {
          in_span(name, [&] { validate::on_validate_finished(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::LoginFinished> || std::is_same_v<T, E::SessionLoginFinished>) {
          in_span(name, [&] { auth::on_login_finished(app, std::move(e.result), e.reply_to); });
        } else if constexpr (std::is_same_v<T, E::LogoutFinished>) {
          in_span(name, [&] { auth::on_logout_finished(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::PurgeFinished>) {
          in_span(name, [&] {
            purge::finish_device_reset(app, std::move(e.result), e.reply_to, "purge-success", "purge-failure");
          });
        } else if constexpr (std::is_same_v<T, E::DisconnectFinished>) {
          in_span(name, [&] {
            purge::finish_device_reset(app, std::move(e.result), e.reply_to, "disconnect-success",
                                       "disconnect-failure");
          });
        } else if constexpr (std::is_same_v<T, E::SetGatewayFinished>) {
          in_span(name, [&] { auth::gateway::on_set_gateway_finished(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::GatewayProbeFinished>) {
          in_span(name, [&] { gateway_probe::on_gateway_probe_finished(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::McpAuthProbeFinished>) {
          in_span(name, [&] { mcp_auth_probe::on_mcp_auth_probe_finished(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::ProfileFetchFinished>) {
          in_span(name, [&] { profile::on_profile_fetch_finished(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::UpdateCheckFinished>) {
          in_span(name, [&] { update::on_update_check_finished(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::UpdateInstallFinished>) {
          in_span(name, [&] { update::on_update_install_finished(app, std::move(e)); });
        } else if constexpr (std::is_same_v<T, E::UpdateProgress>) {
          in_span(name, [&] { update::on_update_progress(app, std::move(e)); });
        } else {
          return std::move(event);
        }
        return std::nullopt;
      },
      event.value);
}

}  // namespace veltranquist_bridge::gui::handlers
