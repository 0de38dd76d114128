#pragma once
// Sign-in handling of the desktop: the watcher that turns the proxy's refusals
// of the credential into events.
#include <optional>
#include <string>

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>

namespace veltranquist_bridge::gui::handlers::auth {

// Posts `CredentialRejected` for every refusal the sign-in latch records;
// ends when the proxy's side of the channel is gone.
runtime::Task<> watch_credential_state(runtime::WatchReceiver<std::optional<std::string>> auth_state,
                                       UiEventProxy events);

}  // namespace veltranquist_bridge::gui::handlers::auth
