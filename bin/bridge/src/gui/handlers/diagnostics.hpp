#pragma once
// The log folder, the loopback secret reset, the configuration-folder repair
// and the diagnostics bundle, as the desktop starts them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::diagnostics {

void on_open_log_directory(app::GuiApp& app, UiEvent::OpenLogDirectory event);
void on_reset_proxy_secret(app::GuiApp& app, UiEvent::ProxySecretResetRequested event);
void on_config_dir_repair_requested(app::GuiApp& app, UiEvent::ConfigDirRepairRequested event);
void on_config_dir_repair_finished(app::GuiApp& app, UiEvent::ConfigDirRepairFinished event);
void on_export_diagnostic_bundle(app::GuiApp& app, UiEvent::ExportDiagnosticBundle event);

// The repaired folder's path. This platform's configuration folder has no
// access control list, so it always fails as unsupported.
[[nodiscard]] fsutil::IoResult<std::string> repair_config_dir();

}  // namespace veltranquist_bridge::gui::handlers::diagnostics

namespace veltranquist_bridge::gui::handlers::diagnostics_bundle {

// The feedback outbox files of the folder ("*.json" but "device.json"), sorted.
std::vector<std::filesystem::path> feedback_outboxes(const std::filesystem::path& folder);

// Writes "{slug}-diagnostics-{UTC time}.zip" on the Desktop (else in the home
// folder) with the logs, the build and state dumps, the records support asks
// for and the configuration with its secrets redacted. The bundle's path, or
// why it could not be written (a partly written file stays).
std::expected<std::filesystem::path, std::string> write_bundle(BridgeContext& context, std::uint64_t now_unix);

}  // namespace veltranquist_bridge::gui::handlers::diagnostics_bundle
