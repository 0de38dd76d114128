#pragma once
// Sign-in handling of the desktop: the token sign-in and the sign-out jobs,
// the end of every sign-in, and the watcher that turns the proxy's refusals
// of the credential into events.
#include <optional>
#include <string>

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/runtime/watch.hpp>

namespace veltranquist_bridge::gui::app {
class GuiApp;
}

namespace veltranquist_bridge::gui::handlers::auth {

void on_login_requested(app::GuiApp& app, UiEvent::LoginRequested event);
void on_logout_requested(app::GuiApp& app, UiEvent::LogoutRequested event);
// The end of a token or a browser sign-in.
void on_login_finished(app::GuiApp& app, events::JobResult<void> result, const UiEvent::Reply& reply_to);
void on_logout_finished(app::GuiApp& app, UiEvent::LogoutFinished event);
void on_credential_rejected(app::GuiApp& app, UiEvent::CredentialRejected event);

// Posts `CredentialRejected` for every refusal the sign-in latch records;
// ends when the proxy's side of the channel is gone.
runtime::Task<> watch_credential_state(runtime::WatchReceiver<std::optional<std::string>> auth_state,
                                       UiEventProxy events);

}  // namespace veltranquist_bridge::gui::handlers::auth
