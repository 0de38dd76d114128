#pragma once
// The first-use flow's operations the rest of the desktop calls.
#include <optional>
#include <string>

#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::first_run::handlers {

using veltranquist_models::HostKind;

// Starts the run's sync (and marks the one-time automatic sync as done).
void request_sync(app::GuiApp& app);
// Pushes the first-use payload on "setup.progress".
void emit_setup_progress(app::GuiApp& app);
// Ends the run: complete when some agent was set up, failed otherwise.
void finish(app::GuiApp& app, bool sync_ok);

// A finished sync while a first-use run is active: a cancelled one puts the
// run's sync step back to pending, any other outcome completes the step.
void on_sync_result(app::GuiApp& app, bool cancelled, bool ok);

// The per-agent results while a run is active. Each acts only on a host the
// run holds at the matching step (probing, generating, installing), so a
// request the user makes meanwhile does not move the run.
void on_probe_finished(app::GuiApp& app, HostKind host, bool app_not_installed);
// `error`: the failure line; none on success.
void on_profile_generated(app::GuiApp& app, HostKind host, const std::optional<std::string>& error);
void on_profile_installed(app::GuiApp& app, HostKind host, const std::optional<std::string>& error);

// The host's step failed with `error`; then `try_finish`.
void fail_host(app::GuiApp& app, HostKind host, std::string error);
// Ends the run once every agent and the sync are settled, or asks for the
// second sync when an agent was set up after the first one.
void try_finish(app::GuiApp& app);

}  // namespace veltranquist_bridge::gui::first_run::handlers
