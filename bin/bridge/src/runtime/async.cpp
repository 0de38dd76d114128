// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/runtime/async.hpp>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltranquist_bridge::runtime {

namespace detail {

// The strand keeps the task's steps from overlapping when several threads run the context. The
// detached token drops an exception that escapes the task, which is why block_on wraps its task in
// fulfil().
void spawn_detached(Runtime& rt, Task<void> task) {
  boost::asio::co_spawn(boost::asio::make_strand(rt.io_context()), std::move(task), boost::asio::detached);
}

Task<void> on_blocking_pool(Runtime& rt, std::move_only_function<void()> job) {
  auto& pool = rt.blocking_pool();
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        // Capturing job by reference works because it lives in this coroutine's frame, which stays
        // suspended until h runs.
        boost::asio::post(pool, [&, h = std::move(handler)]() mutable {
          job();
          // Posting h goes through its associated executor, so the coroutine resumes there and not
          // on the pool thread. A throwing job would skip this step.
          boost::asio::post(std::move(h));
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace detail

boost::asio::any_io_executor executor(Runtime& rt) { return rt.io_context().get_executor(); }
boost::asio::any_io_executor idle_executor(Runtime& rt) { return rt.idle_io_context().get_executor(); }

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  // A cancelled wait throws operation_aborted out of sleep_for.
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace veltranquist_bridge::runtime
