// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The proxy's refusals of the credential: the watcher that posts them and the
// handler that takes them, compiled apart from the sign-in's handlers.
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/auth.hpp>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/emit.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/gui/state/types.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>

namespace veltranquist_bridge::gui::handlers::auth {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gui::handlers::auth";

using wire::ipc::BridgeError;
using wire::ipc::ErrorCode;
using wire::ipc::ErrorScope;

}  // namespace

void on_credential_rejected(app::GuiApp& app, UiEvent::CredentialRejected event) {
  const auto runtime = app.context()->proxy().runtime_config();
  const auto current = runtime ? runtime->snapshot() : nullptr;
  const std::string gateway = current ? current->gateway_url : app.state()->snapshot().gateway_url;
  const auto text = i18n::t_args("session-rejected", {{"gateway", gateway}, {"reason", event.reason}});
  obs::warn(kTarget, "credential rejected; waiting for the user to sign in", {{"reason", event.reason}});
  app.log_error(text);
  app.state()->clear_verified_identity();
  app.refresh_tray();
  emit::emit_state_if_changed(app);
  emit::emit_error(app, BridgeError(ErrorScope::Identity, ErrorCode::Unauthorized, text));
}

runtime::Task<> watch_credential_state(runtime::WatchReceiver<std::optional<std::string>> auth_state,
                                       UiEventProxy events) {
  while (co_await auth_state.changed()) {
    // `changed` marked the newest value seen; several quick changes are read once.
    auto state = auth_state.borrow_and_update();
    if (state) events.send_event(UiEvent::CredentialRejected{std::move(*state)});
  }
}

}  // namespace veltranquist_bridge::gui::handlers::auth
