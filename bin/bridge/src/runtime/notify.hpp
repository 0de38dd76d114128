#pragma once
// A change notifier for async code: waiters register against the epoch they
// last saw, and every notify_all() bumps the epoch and wakes them all. The
// watch channel, the bounded channel and the join set are built on it.
//
// Waiters honour Asio cancellation slots: a cancelled wait completes with
// operation_aborted at once. Completions are posted to the waiter's own
// executor, never run inline on the notifying thread.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace veltranquist_bridge::runtime {

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  std::uint64_t epoch() const {
    std::lock_guard lock(state_->mu);
    return state_->epoch;
  }

  // Completes once the epoch differs from `seen` (at once when it already
  // does). Signature: void(boost::system::error_code).
  template <class Token>
  auto async_wait(std::uint64_t seen, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [st = state_, seen](auto handler) mutable { State::start(st, seen, std::move(handler)); }, token);
  }

  void notify_all() { state_->wake_all(); }

 private:
  struct State {
    mutable std::mutex mu;
    std::uint64_t epoch = 0;
    std::uint64_t next_id = 0;
    struct Waiter {
      std::uint64_t id;
      std::move_only_function<void(boost::system::error_code)> complete;
    };
    std::list<Waiter> waiters;

    template <class Handler>
    static void start(const std::shared_ptr<State>& st, std::uint64_t seen, Handler handler) {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      auto ex = boost::asio::get_associated_executor(handler);
      auto complete = [h = std::move(handler), slot, ex](boost::system::error_code ec) mutable {
        boost::asio::post(ex, [h = std::move(h), slot, ec]() mutable {
          // The operation is over: its cancellation handler must not outlive it.
          if (slot.is_connected()) slot.clear();
          std::move(h)(ec);
        });
      };
      std::unique_lock lock(st->mu);
      if (st->epoch != seen) {
        lock.unlock();
        complete({});
        return;
      }
      const std::uint64_t id = ++st->next_id;
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<State>(st), id](boost::asio::cancellation_type) {
          if (auto s = weak.lock()) s->cancel(id);
        });
      }
      st->waiters.push_back(Waiter{id, std::move(complete)});
    }

    void cancel(std::uint64_t id) {
      std::move_only_function<void(boost::system::error_code)> complete;
      {
        std::lock_guard lock(mu);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->id == id) {
            complete = std::move(it->complete);
            waiters.erase(it);
            break;
          }
        }
      }
      if (complete) complete(boost::asio::error::operation_aborted);
    }

    void wake_all() {
      std::list<Waiter> woken;
      {
        std::lock_guard lock(mu);
        ++epoch;
        woken.swap(waiters);
      }
      for (auto& w : woken) w.complete({});
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace veltranquist_bridge::runtime
