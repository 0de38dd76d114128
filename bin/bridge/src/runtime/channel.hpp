#pragma once
// A multi-producer, single-consumer channel for async code. A bounded channel
// refuses a send when it is full instead of waiting (the drive signals rely on
// that); an unbounded one only refuses once the receiver is gone.
#include <veltranquist_bridge/runtime/notify.hpp>
#include <veltranquist_bridge/runtime/task.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace veltranquist_bridge::runtime {

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;  // handed back to the caller
};

enum class TryRecvError { Empty, Disconnected };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap, std::shared_ptr<Notify> n)
      : capacity(cap), notify(n ? std::move(n) : std::make_shared<Notify>()) {}
  std::mutex mu;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
  std::shared_ptr<Notify> notify;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  [[nodiscard]] std::expected<void, TrySendError<T>> try_send(T value) {
    {
      std::lock_guard lock(st_->mu);
      if (st_->receiver_gone) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
      if (st_->queue.size() >= st_->capacity)
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
      st_->queue.push_back(std::move(value));
    }
    st_->notify->notify_all();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
  }

 private:
  void release() {
    if (!st_) return;
    bool last = false;
    {
      std::lock_guard lock(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->notify->notify_all();
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(st_->mu);
    if (!st_->queue.empty()) {
      T v = std::move(st_->queue.front());
      st_->queue.pop_front();
      return v;
    }
    return std::unexpected(st_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
  }

  // The next value; none once every sender is gone and the queue is drained.
  Task<std::optional<T>> recv() {
    for (;;) {
      const auto seen = st_->notify->epoch();
      auto got = try_recv();
      if (got) co_return std::move(*got);
      if (got.error() == TryRecvError::Disconnected) co_return std::nullopt;
      co_await st_->notify->async_wait(seen, boost::asio::use_awaitable);
    }
  }

  // Waits until a value is queued or every sender is gone, taking nothing, so
  // that a cancelled wait loses no value.
  Task<void> ready() {
    for (;;) {
      const auto seen = st_->notify->epoch();
      {
        std::lock_guard lock(st_->mu);
        if (!st_->queue.empty() || st_->senders == 0) co_return;
      }
      co_await st_->notify->async_wait(seen, boost::asio::use_awaitable);
    }
  }

  // Refuses further sends; values already queued stay readable.
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->receiver_gone = true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// `notify` lets a consumer wait on this channel and other sources at once.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity, std::shared_ptr<Notify> notify = nullptr) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity, std::move(notify));
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel(std::shared_ptr<Notify> notify = nullptr) {
  return bounded_channel<T>(std::numeric_limits<std::size_t>::max(), std::move(notify));
}

}  // namespace veltranquist_bridge::runtime
