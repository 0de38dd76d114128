#include <veltranquist_bridge/gui/events.hpp>

#include <array>

#include <veltranquist_bridge/gui/platform/loop.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/sync/summary.hpp>
#include <veltranquist_bridge/update.hpp>

namespace veltranquist_bridge::gui::events {

namespace {

// The job's value, boxed; the error as it is.
template <class T>
JobResult<Boxed<T>> boxed(JobResult<T> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Boxed<T>(std::move(*result));
}

}  // namespace

UiEvent::SyncFinished::SyncFinished(JobResult<sync::summary::SyncSummary> result, Reply reply_to)
    : result(boxed(std::move(result))), reply_to(std::move(reply_to)) {}

UiEvent::GatewayProbeFinished::GatewayProbeFinished(std::optional<state::types::GatewayProbeOutcome> outcome,
                                                    Reply reply_to)
    : reply_to(std::move(reply_to)) {
  if (outcome) this->outcome.emplace(std::move(*outcome));
}

UiEvent::UpdateCheckFinished::UpdateCheckFinished(JobResult<update::UpdateUiState> result, Reply reply_to,
                                                  bool automatic)
    : result(boxed(std::move(result))), reply_to(std::move(reply_to)), automatic(automatic) {}

UiEvent::UiEvent(UiEvent&&) noexcept = default;
UiEvent& UiEvent::operator=(UiEvent&&) noexcept = default;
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
