#pragma once
// The log folder, the loopback secret reset, the configuration-folder repair
// and the diagnostics bundle, as the desktop starts them.
#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::diagnostics {

void on_open_log_directory(app::GuiApp& app, UiEvent::OpenLogDirectory event);
void on_reset_proxy_secret(app::GuiApp& app, UiEvent::ProxySecretResetRequested event);
void on_config_dir_repair_requested(app::GuiApp& app, UiEvent::ConfigDirRepairRequested event);
void on_config_dir_repair_finished(app::GuiApp& app, UiEvent::ConfigDirRepairFinished event);
void on_export_diagnostic_bundle(app::GuiApp& app, UiEvent::ExportDiagnosticBundle event);

}  // namespace veltranquist_bridge::gui::handlers::diagnostics
