#pragma once
// Bridges between synchronous code, the runtime's workers and its blocking
// pool. Async code only: this header pulls in Asio's coroutine type; the
// spawning, posting and timing behind it are compiled once, in async.cpp.
#include <veltranquist_bridge/runtime/runtime.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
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

// Starts `task` detached on a strand of the workers' context.
void spawn_detached(Runtime& rt, Task<void> task);

// Runs `job` on the blocking pool, then resumes the awaiting coroutine on its
// own executor. `job` must not throw.
Task<void> on_blocking_pool(Runtime& rt, std::move_only_function<void()> job);

}  // namespace detail

boost::asio::any_io_executor executor(Runtime& rt);
// An executor of the workers' context that does not start them (see
// Runtime::idle_io_context).
boost::asio::any_io_executor idle_executor(Runtime& rt);

// Runs `task` on the runtime and blocks the calling thread until it finishes;
// its exception, if any, is rethrown here. Never from a worker thread.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
  if (Runtime::on_worker_thread()) throw BlockOnWorkerThread();
  if (rt.is_shut_down()) throw RuntimeShutDown();
  std::promise<T> promise;
  auto result = promise.get_future();
  detail::spawn_detached(rt, detail::fulfil(std::move(task), std::move(promise)));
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
  std::move_only_function<void()> job = [&] {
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
  };
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  auto pooled = detail::on_blocking_pool(rt, std::move(job));
  co_await std::move(pooled);
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Suspends the calling coroutine; cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace veltranquist_bridge::runtime
