// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/gui/handlers/auth/blocking.hpp>

#include <exception>
#include <string>

#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/gui/error.hpp>
#include <veltranquist_bridge/gui/error/auth.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::gui::handlers::auth::blocking {

namespace {

// "task join: {}", with the task's own text.
GuiError task_join(std::string text) { return GuiError::Io{fsutil::IoError::other("task join: " + text)}; }

}  // namespace

runtime::Task<Outcome> run_setup(BridgeContext& context, SetupStep step) {
  std::string failure;
  try {
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    auto body = [step = std::move(step)]() mutable -> Outcome {
      auto r = step();
      if (!r) return std::unexpected(GuiError::Auth{std::move(r.error())});
      return {};
    };
    auto done = co_await runtime::spawn_blocking(context.runtime(), std::move(body));
    co_return done;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(task_join(std::move(failure)));
}

}  // namespace veltranquist_bridge::gui::handlers::auth::blocking
