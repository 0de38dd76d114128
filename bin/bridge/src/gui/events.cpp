/*
 * Moves, destroys and names the events, and carries them from the posting thread to the loop. A
 * poster calls `send_event`, which appends to the shared queue and then wakes the loop; `take_all`
 * later hands over the whole backlog in posting order. The queue's mutex guards nothing but the
 * deque, so no lock is held while an event is dispatched or the loop is woken. Each event owns its
 * case on the heap through a reference member, so construction, move and destruction must agree on
 * who frees which storage.
 */
#include <veltranquist_bridge/gui/events.hpp>

#include <array>
#include <memory>

#include <veltranquist_bridge/gui/platform/loop.hpp>

namespace veltranquist_bridge::gui::events {

// Delegates to the case constructor with a `Host` built in place. That constructor passes on only
// a pointer to its by-value parameter, which stays alive until the private constructor has moved
// the case into heap storage.
UiEvent::UiEvent(HostUiEvent e) : UiEvent(Host{std::move(e)}) {}
// The only allocation a move makes; running out of memory here ends the
// program, as it would anywhere in the event loop.
UiEvent::UiEvent(UiEvent&& other) noexcept : value(*new Value(std::move(other.value))) {}
// Each constructor ends in a `new Value`, the move constructor included, so the reference is bound
// to storage that this event alone owns. A moved-from event still frees its own allocation, and
// nothing is deleted twice.
UiEvent::~UiEvent() { delete std::addressof(value); }

// Looks the name up by the variant's index, so a per-agent event reads "Host" whichever case it
// wraps.
std::string_view UiEvent::kind() const {
  // The order must match the alternatives of `Value` exactly: `SyncRequested` is the third, has
  // index 2 and so reads the third name. The array takes its size from the variant, so a surplus
  // name does not compile, but a missing one leaves an empty last entry and two swapped ones go
  // unnoticed. Add or move a case in both lists together.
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

// Takes the event by value and moves it in, so the caller's work under the lock is one append.
void EventQueue::push(UiEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::deque<UiEvent> EventQueue::take_all() {
  std::lock_guard lock(mutex_);
  // Swaps in an empty deque while the lock is held, so no event is lost or taken twice. Events
  // posted while the caller works through this batch land in the new deque and come out with the
  // next call.
  return std::exchange(events_, {});
}

void UiEventProxy::send_event(UiEvent event) const {
  // The push comes before the wake: woken first, the loop could find the queue empty and go back
  // to waiting with the event still to come. The mutex is already released when `wake` runs.
  queue_->push(std::move(event));
  // Without a waker the event is still queued and waits for the next `take_all`.
  if (waker_) waker_->wake();
}

}  // namespace veltranquist_bridge::gui::events
