/*
 * Races a coroutine against a polled cancellation flag and reports which of the two ended first.
 */
#include <veltranquist_bridge/gui/state/cancel_wait.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::gui::state::cancel {

runtime::Task<> until_cancelled(CancelToken token, std::chrono::milliseconds poll) {
  while (!token.is_cancelled()) co_await runtime::sleep_for(poll);
}

runtime::Task<bool> ends_before_cancel(runtime::Task<> work, CancelToken token, std::chrono::milliseconds poll) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  auto cancelled = until_cancelled(std::move(token), poll);
  auto raced = co_await (std::move(work) || std::move(cancelled));
  // The index follows operand order: 0 is the work on the left of ||, 1 the wait on the token, so
  // swapping the operands would invert the answer.
  co_return raced.index() == 0;
}

}  // namespace veltranquist_bridge::gui::state::cancel
