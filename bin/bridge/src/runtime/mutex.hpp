#pragma once
// A mutex for coroutines: lock() suspends the caller instead of blocking its
// thread, and the guard may be released on any thread (a coroutine may resume
// on another worker than the one it locked on).
#include <veltranquist_bridge/runtime/notify.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace veltranquist_bridge::runtime {

class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    Notify notify;
  };

 public:
  // Holds the mutex until it is dropped or unlocked.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::exchange(o.st_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      auto st = std::exchange(st_, nullptr);
      if (!st) return;
      {
        std::lock_guard lock(st->mu);
        st->locked = false;
      }
      st->notify.notify_all();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  AsyncMutex() : st_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits while another guard holds the mutex; cancellable.
  Task<Guard> lock() {
    auto st = st_;
    for (;;) {
      const auto seen = st->notify.epoch();
      {
        std::lock_guard lock(st->mu);
        if (!st->locked) {
          st->locked = true;
          co_return Guard(st);
        }
      }
      co_await st->notify.async_wait(seen, boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace veltranquist_bridge::runtime
