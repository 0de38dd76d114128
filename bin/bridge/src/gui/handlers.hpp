#pragma once
// The two handler tables of the desktop: page and menu requests, and the
// results of the jobs they started. Each table is a set of overloads, one per
// case it takes; the dispatcher routes a case to the table that can take it,
// so a case no table and no route of the dispatcher takes does not compile.
// Each hands back the events it does not take.
#include <optional>
#include <type_traits>

#include <veltranquist_bridge/gui/events.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers {

// Requests that start work.
struct RequestHandlers {
  app::GuiApp& app;
  void operator()(UiEvent::SyncRequested e) const;
  void operator()(UiEvent::ValidateRequested e) const;
  void operator()(UiEvent::OpenLogDirectory e) const;
  void operator()(UiEvent::ProxySecretResetRequested e) const;
  void operator()(UiEvent::ConfigDirRepairRequested e) const;
  void operator()(UiEvent::ConfigDirRepairFinished e) const;
  void operator()(UiEvent::ExportDiagnosticBundle e) const;
  void operator()(UiEvent::LoginRequested e) const;
  void operator()(UiEvent::SessionLoginRequested e) const;
  void operator()(UiEvent::LogoutRequested e) const;
  void operator()(UiEvent::PurgeRequested e) const;
  void operator()(UiEvent::DisconnectRequested e) const;
  void operator()(UiEvent::SetGatewayRequested e) const;
  void operator()(UiEvent::GatewayProbeRequested e) const;
  void operator()(UiEvent::McpAuthProbeRequested e) const;
  void operator()(UiEvent::ProfileFetchRequested e) const;
  void operator()(UiEvent::UpdateCheckRequested e) const;
  void operator()(UiEvent::UpdateInstallRequested e) const;
  void operator()(UiEvent::UpdateRestartRequested e) const;
  void operator()(UiEvent::AutostartToggleRequested e) const;
  void operator()(UiEvent::SettingsReadRequested e) const;
};

// Results of background jobs.
struct ResultHandlers {
  app::GuiApp& app;
  void operator()(UiEvent::CredentialRejected e) const;
  void operator()(UiEvent::SyncFinished e) const;
  void operator()(UiEvent::ValidateFinished e) const;
  void operator()(UiEvent::LoginFinished e) const;
  void operator()(UiEvent::SessionLoginFinished e) const;
  void operator()(UiEvent::LogoutFinished e) const;
  void operator()(UiEvent::PurgeFinished e) const;
  void operator()(UiEvent::DisconnectFinished e) const;
  void operator()(UiEvent::SetGatewayFinished e) const;
  void operator()(UiEvent::GatewayProbeFinished e) const;
  void operator()(UiEvent::McpAuthProbeFinished e) const;
  void operator()(UiEvent::ProfileFetchFinished e) const;
  void operator()(UiEvent::UpdateCheckFinished e) const;
  void operator()(UiEvent::UpdateInstallFinished e) const;
  void operator()(UiEvent::UpdateProgress e) const;
};

template <class Case>
concept RequestCase = std::is_invocable_v<const RequestHandlers&, Case&&>;
template <class Case>
concept ResultCase = std::is_invocable_v<const ResultHandlers&, Case&&>;

// Requests that start work; the event back when this table does not take it.
std::optional<UiEvent> handle_app_request(app::GuiApp& app, UiEvent event);
// Results of background jobs; the event back when this table does not take it.
std::optional<UiEvent> handle_app_event(app::GuiApp& app, UiEvent event);

}  // namespace veltranquist_bridge::gui::handlers
