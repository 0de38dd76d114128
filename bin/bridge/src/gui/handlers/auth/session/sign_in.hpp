#pragma once
// The browser sign-in's job itself, apart from the handler that starts it and
// posts its end, so that the job compiles without the desktop's events.
#include <optional>
#include <string>

#include <veltranquist_bridge/gui/handlers/auth/blocking.hpp>
#include <veltranquist_bridge/gui/state/cancel.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_identifiers/session.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::gui::handlers::auth::session {

// Stores a typed gateway first, then the browser round trip (raced against
// the token) and the code's exchange: for a personal token when `keep`, else
// for a session bearer kept only in the bearer cache.
runtime::Task<blocking::Outcome> sign_in(BridgeContext& context, std::optional<std::string> typed_gateway, bool keep,
                                         veltranquist_identifiers::SessionId session_id, state::CancelToken cancel);

// "{display name} — {host name}", the host name "device" when it cannot be read.
std::string default_device_name();

}  // namespace veltranquist_bridge::gui::handlers::auth::session
