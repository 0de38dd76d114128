// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/events.hpp>
#include <veltranquist_bridge/gui/handlers/auth/jobs.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/auth.hpp>
#include <veltranquist_bridge/gui/handlers/auth/blocking.hpp>

namespace veltranquist_bridge::gui::handlers::auth {

namespace setup = ::veltranquist_bridge::auth::setup;

// Runs the token sign-in and the sign-out as coroutines: each hands its credential work to the
// blocking pool through `run_setup` and then posts the end as an event that carries the reply
// target. A result starts as a success and is replaced only when the step failed, with the error
// wrapped for sharing. Each job holds the context by shared pointer, so it outlives the wait.
runtime::Task<> run_login(UiEvent::Reply reply_to, std::string token, std::optional<std::string> gateway,
                          state::CancelToken cancel, std::shared_ptr<BridgeContext> context, UiEventProxy events) {
  // The store cannot be interrupted once it runs, so a cancel only decides how
  // a failure is reported: a stored credential stays stored.
  auto store = [token = std::move(token), gateway = std::move(gateway)] { return setup::login(token, gateway); };
  auto stored = co_await blocking::run_setup(*context, std::move(store));
  events::JobResult<void> result;
  if (!stored) {
    // Only a failed store looks at the token. The explicit `GuiError` gives both arms of the
    // conditional the same type.
    result = std::unexpected(
        error::share(cancel.is_cancelled() ? GuiError(GuiError::Cancelled{}) : std::move(stored.error())));
  }
  events.send_event(UiEvent::LoginFinished{std::move(result), std::move(reply_to)});
}

runtime::Task<> run_logout(UiEvent::Reply reply_to, std::shared_ptr<BridgeContext> context, UiEventProxy events) {
  // A reference into the context: it stays valid on the pool because this frame's `context` keeps
  // the owner alive until the step is done.
  auto& secrets = context->plugin_tokens().store();
  auto remove = [&secrets] { return setup::logout(secrets); };
  auto removed = co_await blocking::run_setup(*context, std::move(remove));
  events::JobResult<void> result;
  if (!removed) result = std::unexpected(error::share(std::move(removed.error())));
  events.send_event(UiEvent::LogoutFinished{std::move(result), std::move(reply_to)});
}

}  // namespace veltranquist_bridge::gui::handlers::auth
