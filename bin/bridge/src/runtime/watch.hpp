#pragma once
// A watch channel: one sender publishes the latest value, receivers read it
// and wait for the next change. Intermediate values may be skipped.
#include <veltranquist_bridge/runtime/notify.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace veltranquist_bridge::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  Notify notify;
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
  }

  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // Reads the value and marks it seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }

  // True once a value newer than the last one seen was sent (and marks it
  // seen); false when the sender is gone without a newer value.
  Task<bool> changed() {
    for (;;) {
      const auto epoch = st_->notify.epoch();
      {
        std::lock_guard lock(st_->mu);
        if (st_->version != seen_) {
          seen_ = st_->version;
          co_return true;
        }
        if (st_->closed) co_return false;
      }
      co_await st_->notify.async_wait(epoch, boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  void send(T value) {
    {
      std::lock_guard lock(st_->mu);
      st_->value = std::move(value);
      ++st_->version;
    }
    st_->notify.notify_all();
  }

  // Edits the value in place; receivers are told only when `edit` returns true.
  template <class F>
  bool send_if_modified(F&& edit) {
    bool modified = false;
    {
      std::lock_guard lock(st_->mu);
      modified = std::forward<F>(edit)(st_->value);
      if (modified) ++st_->version;
    }
    if (modified) st_->notify.notify_all();
    return modified;
  }

  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }

 private:
  void close() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
    }
    st_->notify.notify_all();
    st_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace veltranquist_bridge::runtime
