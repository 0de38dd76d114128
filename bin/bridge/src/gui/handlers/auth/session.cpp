// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/auth/session.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/gui/app.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/handlers/auth/session/sign_in.hpp>
#include <veltranquist_bridge/gui/state.hpp>
#include <veltranquist_bridge/i18n.hpp>
#include <veltranquist_bridge/proxy/handle.hpp>
#include <veltranquist_bridge/tasks.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::gui::handlers::auth::session {

namespace {

using veltranquist_identifiers::SessionId;

// Starts the browser sign-in on a page's request and reports its end. The handler installs the
// `Login` cancel token, picks a session id and spawns a job; the job awaits `sign_in` and posts
// `SessionLoginFinished` with the reply target. A gateway that is missing or blank after trimming
// becomes nullopt, which `sign_in` takes as "keep the configured one", while " a " is passed on as
// "a".
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = veltranquist_identifiers::ascii::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

runtime::Task<> run_session_login(UiEvent::Reply reply_to, std::optional<std::string> gateway, bool keep,
                                  SessionId session_id, state::CancelToken cancel,
                                  std::shared_ptr<BridgeContext> context, UiEventProxy events) {
  // `sign_in` takes the context by reference; the shared pointer in this frame keeps it alive
  // across the await.
  auto done = co_await sign_in(*context, non_blank(gateway), keep, std::move(session_id), std::move(cancel));
  events::JobResult<void> result;
  if (!done) result = std::unexpected(error::share(std::move(done.error())));
  events.send_event(UiEvent::SessionLoginFinished{std::move(result), std::move(reply_to)});
}

}  // namespace

void on_session_login_requested(app::GuiApp& app, UiEvent::SessionLoginRequested event) {
  app.log_info(i18n::t("login-saving"));
  // Installed before the job is spawned, so a cancel that comes right after the request already
  // finds the token.
  auto cancel = app.state()->install_cancel(state::CancelScope::Login);
  // An established install id doubles as the session id, so repeated sign-ins carry the same one;
  // without it each sign-in gets a generated id.
  auto session_id = app.context()->install_id_established() ? SessionId(app.context()->proxy().install_id().as_str())
                                                            : SessionId::generate();
  app.context()->tasks().spawn(run_session_login(std::move(event.reply_to), std::move(event.gateway),
                                                 event.keep_signed_in, std::move(session_id), std::move(cancel),
                                                 app.context(), app.events()));
}

}  // namespace veltranquist_bridge::gui::handlers::auth::session
