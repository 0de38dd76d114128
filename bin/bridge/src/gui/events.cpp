#include <veltranquist_bridge/gui/events.hpp>

#include <array>

#include <veltranquist_bridge/gui/platform/loop.hpp>

namespace veltranquist_bridge::gui::events {

UiEvent::UiEvent(HostUiEvent e) : UiEvent(Host{std::move(e)}) {}
UiEvent::UiEvent(UiEvent&&) noexcept = default;
UiEvent::~UiEvent() = default;

std::string_view UiEvent::kind() const {
  static constexpr std::array<std::string_view, std::variant_size_v<Value>> names{"OpenSettings",
                                                                                  "OpenDeviceAction",
                                                                                  "SyncRequested",
                                                                                  "ValidateRequested",
                                                                                  "OpenConfigFolder",
                                                                                  "RevealApplication",
                                                                                  "OpenLogDirectory",
                                                                                  "ProxySecretResetRequested",
                                                                                  "ConfigDirRepairRequested",
                                                                                  "ConfigDirRepairFinished",
                                                                                  "ExportDiagnosticBundle",
                                                                                  "FocusWindow",
                                                                                  "LoginRequested",
                                                                                  "SessionLoginRequested",
                                                                                  "LogoutRequested",
                                                                                  "PurgeRequested",
                                                                                  "DisconnectRequested",
                                                                                  "CredentialRejected",
                                                                                  "SetGatewayRequested",
                                                                                  "GatewayProbeRequested",
                                                                                  "McpAuthProbeRequested",
                                                                                  "Quit",
                                                                                  "SyncStarted",
                                                                                  "SyncStep",
                                                                                  "SyncFinished",
                                                                                  "ValidateFinished",
                                                                                  "LoginFinished",
                                                                                  "SessionLoginFinished",
                                                                                  "LogoutFinished",
                                                                                  "PurgeFinished",
                                                                                  "DisconnectFinished",
                                                                                  "SetGatewayFinished",
                                                                                  "GatewayProbeFinished",
                                                                                  "McpAuthProbeFinished",
                                                                                  "StateRefreshed",
                                                                                  "ProfileFetchRequested",
                                                                                  "ProfileFetchFinished",
                                                                                  "UpdateCheckRequested",
                                                                                  "UpdateCheckFinished",
                                                                                  "UpdateInstallRequested",
                                                                                  "UpdateInstallFinished",
                                                                                  "UpdateProgress",
                                                                                  "UpdateRestartRequested",
                                                                                  "AutostartToggleRequested",
                                                                                  "SettingsReadRequested",
                                                                                  "AgentUninstall",
                                                                                  "AgentOpenConfig",
                                                                                  "AgentOpen",
                                                                                  "AgentEnrol",
                                                                                  "SetupComplete",
                                                                                  "FirstRunStart",
                                                                                  "Host",
                                                                                  "IpcInbound",
                                                                                  "IpcEmit",
                                                                                  "ProxyStatsTick",
                                                                                  "CancelInFlight"};
  return names[value.index()];
}

void EventQueue::push(UiEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::deque<UiEvent> EventQueue::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

void UiEventProxy::send_event(UiEvent event) const {
  queue_->push(std::move(event));
  if (waker_) waker_->wake();
}

}  // namespace veltranquist_bridge::gui::events
