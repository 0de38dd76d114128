#pragma once
// Starting a task that any thread may abort: the task runs on a strand of its
// own (or straight on a context that one thread runs, which is serial already),
// and aborting emits terminal cancellation there, so a task suspended in an
// Asio operation stops at once. The join set and the task owner start their
// tasks this way.
#include <veltranquist_bridge/runtime/serial.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltranquist_bridge::runtime {

// What a finished task yields: its value, with std::monostate for void.
template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

class AbortHandle : public std::enable_shared_from_this<AbortHandle> {
 public:
  explicit AbortHandle(const boost::asio::any_io_executor& ex) : strand_(serial_executor(ex)) {}
  AbortHandle(const AbortHandle&) = delete;
  AbortHandle& operator=(const AbortHandle&) = delete;

  // Callable from any thread; only the first call counts.
  void abort() {
    if (aborted_.exchange(true)) return;
    boost::asio::post(strand_,
                      [self = shared_from_this()] { self->signal_.emit(boost::asio::cancellation_type::all); });
  }
  bool aborted() const { return aborted_.load(); }

  // Starts `task` later on the handle's strand. `done(std::exception_ptr,
  // std::optional<TaskValue<T>>)` receives an exception, or the value, or
  // neither when the abort came before the task first ran.
  template <class T, class Done>
  void start(Task<T> task, Done done) {
    boost::asio::post(strand_, [self = shared_from_this(), task = std::move(task), done = std::move(done)]() mutable {
      auto slot = self->signal_.slot();
      auto strand = self->strand_;
      boost::asio::co_spawn(strand, run<T>(self, std::move(task)),
                            boost::asio::bind_cancellation_slot(slot, Completion<T, Done>{self, std::move(done)}));
    });
  }

 private:
  template <class T, class Done>
  struct Completion {
    std::shared_ptr<AbortHandle> self;
    Done done;

    void operator()(std::exception_ptr e, std::optional<TaskValue<T>> v) {
      done(std::move(e), std::move(v));
      // The signal holds co_spawn's cancellation state; let the finished
      // coroutine unwind before it goes.
      auto strand = self->strand_;
      boost::asio::post(strand, [keep = std::move(self)] {});
    }
  };

  // An abort that lands before the task first runs finds no operation to
  // cancel, so the task checks the flag itself before starting.
  template <class T>
  static Task<std::optional<TaskValue<T>>> run(std::shared_ptr<AbortHandle> self, Task<T> task) {
    if (self->aborted()) co_return std::nullopt;
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(task);
    }
  }

  boost::asio::any_io_executor strand_;
  boost::asio::cancellation_signal signal_;  // emitted on the strand only
  std::atomic<bool> aborted_{false};
};

}  // namespace veltranquist_bridge::runtime
