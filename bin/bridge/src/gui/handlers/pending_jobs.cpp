// Stand-ins until the desktop's probe, profile, update and diagnostics jobs are built; that work replaces this file.
#include <veltranquist_bridge/gui/handlers/diagnostics.hpp>
#include <veltranquist_bridge/gui/handlers/gateway_probe.hpp>
#include <veltranquist_bridge/gui/handlers/mcp_auth_probe.hpp>
#include <veltranquist_bridge/gui/handlers/profile.hpp>
#include <veltranquist_bridge/gui/handlers/update.hpp>

namespace veltranquist_bridge::gui::handlers {

namespace gateway_probe {
// The three steps of the gateway probe do nothing: no event is sent, and the app and its state are
// left as they are. The parameter types must stay as the headers declare them, or callers no
// longer link.
void on_gateway_probe_requested(app::GuiApp&, UiEvent::GatewayProbeRequested) {}
void spawn_probe(app::GuiApp&, std::optional<wire::ipc::ReplyTarget>) {}
void on_gateway_probe_finished(app::GuiApp&, UiEvent::GatewayProbeFinished) {}
}  // namespace gateway_probe

namespace mcp_auth_probe {
// A program can hold only one definition of each of these functions, so an empty body has to go
// when a working one with the same signature is linked in.
void on_mcp_auth_probe_requested(app::GuiApp&, UiEvent::McpAuthProbeRequested) {}
void on_mcp_auth_probe_finished(app::GuiApp&, UiEvent::McpAuthProbeFinished) {}
}  // namespace mcp_auth_probe

namespace profile {
void on_profile_fetch_requested(app::GuiApp&, UiEvent::ProfileFetchRequested) {}
void on_profile_fetch_finished(app::GuiApp&, UiEvent::ProfileFetchFinished) {}
}  // namespace profile

namespace update {
// Events arrive by value, so whatever one owns is destroyed when the empty body returns.
void on_update_check_requested(app::GuiApp&, UiEvent::UpdateCheckRequested) {}
void on_update_check_finished(app::GuiApp&, UiEvent::UpdateCheckFinished) {}
void on_update_install_requested(app::GuiApp&, UiEvent::UpdateInstallRequested) {}
void on_update_install_finished(app::GuiApp&, UiEvent::UpdateInstallFinished) {}
void on_update_progress(app::GuiApp&, UiEvent::UpdateProgress) {}
void on_update_restart_requested(app::GuiApp&) {}
}  // namespace update

namespace diagnostics {
// The parameters are unnamed because nothing reads them; a name without a use can draw an
// unused-parameter warning.
void on_open_log_directory(app::GuiApp&, UiEvent::OpenLogDirectory) {}
void on_reset_proxy_secret(app::GuiApp&, UiEvent::ProxySecretResetRequested) {}
void on_config_dir_repair_requested(app::GuiApp&, UiEvent::ConfigDirRepairRequested) {}
void on_config_dir_repair_finished(app::GuiApp&, UiEvent::ConfigDirRepairFinished) {}
void on_export_diagnostic_bundle(app::GuiApp&, UiEvent::ExportDiagnosticBundle) {}
}  // namespace diagnostics

}  // namespace veltranquist_bridge::gui::handlers
