#pragma once
// Bridges between synchronous code, the runtime's workers and its blocking
// pool. Async code only: this header pulls in Asio.
#include <veltranquist_bridge/runtime/runtime.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace veltranquist_bridge::runtime {

// Thrown by block_on when the call would block a runtime worker (a program
// fault: the worker would wait on work it may itself have to run).
class BlockOnWorkerThread : public std::logic_error {
 public:
  BlockOnWorkerThread() : std::logic_error("block_on called from a runtime worker thread") {}
};

class RuntimeShutDown : public std::logic_error {
 public:
  RuntimeShutDown() : std::logic_error("block_on called after the runtime shut down") {}
};

namespace detail {

template <class T>
Task<void> fulfil(Task<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise.set_value();
    } else {
      promise.set_value(co_await std::move(task));
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

}  // namespace detail

inline boost::asio::any_io_executor executor(Runtime& rt) { return rt.io_context().get_executor(); }
// An executor of the workers' context that does not start them (see
// Runtime::idle_io_context).
inline boost::asio::any_io_executor idle_executor(Runtime& rt) { return rt.idle_io_context().get_executor(); }

// Runs `task` on the runtime and blocks the calling thread until it finishes;
// its exception, if any, is rethrown here. Never from a worker thread.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  if (Runtime::on_worker_thread()) throw BlockOnWorkerThread();
  if (rt.is_shut_down()) throw RuntimeShutDown();
  std::promise<T> promise;
  auto result = promise.get_future();
  boost::asio::co_spawn(boost::asio::make_strand(rt.io_context()), detail::fulfil(std::move(task), std::move(promise)),
                        boost::asio::detached);
  // A runtime shut down meanwhile destroys the task, which breaks the promise.
  return result.get();
}

// Runs a blocking function on the blocking pool and resumes the awaiting
// coroutine on its own executor with the result (or the exception).
template <class F>
auto spawn_blocking(Runtime& rt, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
  std::optional<Slot> out;
  std::exception_ptr err;
  auto& pool = rt.blocking_pool();
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&](auto handler) {
        boost::asio::post(pool, [&, h = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              out.emplace(true);
            } else {
              out.emplace(fn());
            }
          } catch (...) {
            err = std::current_exception();
          }
          boost::asio::post(std::move(h));
        });
      },
      boost::asio::use_awaitable);
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Suspends the calling coroutine; cancellable.
template <class Rep, class Period>
Task<void> sleep_for(std::chrono::duration<Rep, Period> d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace veltranquist_bridge::runtime
