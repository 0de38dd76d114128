// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/proxy/keepalive.hpp>
#include <veltranquist_bridge/runtime/serial.hpp>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veltranquist_bridge::proxy::keepalive {

namespace {

namespace asio = boost::asio;
using Item = std::expected<std::optional<std::string>, std::string>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;
using Clock = std::chrono::steady_clock;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// The upstream is read by a task of its own, so that waiting for the next
// piece can give way to a comment without abandoning the read. It shares the
// stream's strand when there is one: the upstream connection is then read
// where its exchange ran, without a hop per piece.
struct Relay {
  Relay(asio::any_io_executor ex) : strand(runtime::serial_executor(ex)), channel(ex, 1) {}
  asio::any_io_executor strand;
  Channel channel;
  asio::cancellation_signal stop;
};

asio::awaitable<void> pump(std::shared_ptr<Relay> relay, std::unique_ptr<message::BodySource> inner) {
  for (;;) {
    Item item = co_await inner->next();
    const bool last = !item || !*item;
    auto [ec] = co_await relay->channel.async_send(boost::system::error_code{}, std::move(item), tok);
    if (ec || last) co_return;
  }
}

class Keepalive final : public message::BodySource {
 public:
  Keepalive(std::unique_ptr<message::BodySource> inner, std::chrono::milliseconds interval)
      : inner_(std::move(inner)), interval_(interval), deadline_(Clock::now() + interval) {}

  ~Keepalive() override {
    if (!relay_) return;
    relay_->channel.close();
    // The read in flight, if any, is given up (the agent has gone away).
    asio::post(relay_->strand, [r = relay_] { r->stop.emit(asio::cancellation_type::terminal); });
  }

  message::Task<Item> next() override {
    using namespace asio::experimental::awaitable_operators;
    if (ended_) co_return std::optional<std::string>();
    auto ex = co_await asio::this_coro::executor;
    if (!relay_) {
      relay_ = std::make_shared<Relay>(ex);
      asio::co_spawn(relay_->strand, pump(relay_, std::move(inner_)),
                     asio::bind_cancellation_slot(relay_->stop.slot(), asio::detached));
    }
    if (!timer_) timer_.emplace(ex);
    for (;;) {
      timer_->expires_at(deadline_);
      auto got = co_await (relay_->channel.async_receive(tok) || timer_->async_wait(tok));
      deadline_ = Clock::now() + interval_;
      if (got.index() == 1) {
        // A comment inside an event would change what the agent reads; a
        // silence that falls there waits for the upstream.
        if (at_event_end()) co_return std::optional<std::string>(std::string(kComment));
        continue;
      }
      auto [ec, item] = std::move(std::get<0>(got));
      if (ec) co_return std::unexpected(std::string("event stream relay closed: ") + ec.message());
      if (!item || !*item) {
        ended_ = true;
      } else {
        note_tail(**item);
      }
      co_return std::move(item);
    }
  }

 private:
  // The last few bytes passed on: enough to tell whether they end an event.
  void note_tail(std::string_view piece) {
    if (piece.size() >= kTailKeep) {
      tail_.assign(piece.substr(piece.size() - kTailKeep));
      return;
    }
    tail_.append(piece);
    if (tail_.size() > kTailKeep) tail_.erase(0, tail_.size() - kTailKeep);
  }

  // Nothing passed on yet, or a blank line last: a line ending ("\n", "\r\n"
  // or "\r") right after another. A last "\r" may be the first half of a
  // "\r\n" still to come; it counts only when a line ending comes before it.
  bool at_event_end() const {
    if (tail_.empty()) return true;
    std::string_view t = tail_;
    if (t.ends_with('\n')) {
      t.remove_suffix(1);
      if (t.ends_with('\r')) t.remove_suffix(1);
    } else if (t.ends_with('\r')) {
      t.remove_suffix(1);
    } else {
      return false;
    }
    return t.ends_with('\n') || t.ends_with('\r');
  }

  static constexpr std::size_t kTailKeep = 3;
  std::unique_ptr<message::BodySource> inner_;
  std::chrono::milliseconds interval_;
  Clock::time_point deadline_;
  std::shared_ptr<Relay> relay_;
  std::optional<asio::steady_timer> timer_;
  std::string tail_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<message::BodySource> sse_keepalive(std::unique_ptr<message::BodySource> inner,
                                                   std::chrono::milliseconds interval) {
  return std::make_unique<Keepalive>(std::move(inner), interval);
}

}  // namespace veltranquist_bridge::proxy::keepalive
