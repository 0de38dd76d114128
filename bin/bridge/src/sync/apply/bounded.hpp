#pragma once
// Runs a list of tasks with a bound on how many are in flight, taking results
// as they complete; the first error, or the cancellation token when given,
// ends the run and drops the tasks still in flight. Async code only.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <random>

#include <veltranquist_bridge/host_sync/error.hpp>
#include <veltranquist_bridge/runtime/join_set.hpp>
#include <veltranquist_bridge/runtime/notify.hpp>
#include <veltranquist_bridge/runtime/runtime.hpp>
#include <veltranquist_bridge/sync/sync.hpp>

namespace veltranquist_bridge::sync::apply::bounded {

using host_sync::ApplyError;

// The token is a plain flag, so a wait for the next result wakes this often to look at it.
inline constexpr std::chrono::milliseconds kCancelPoll{25};

// True when every task succeeded, false when the token fired first.
template <class T, class Make, class OnDone>
runtime::Task<std::expected<bool, ApplyError>> run(boost::asio::any_io_executor ex, std::size_t count,
                                                   std::size_t limit, Make make, OnDone on_done,
                                                   const CancelToken* cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto notify = std::make_shared<runtime::Notify>();
  runtime::JoinSet<std::expected<T, ApplyError>> set(ex, notify);
  boost::asio::steady_timer timer(ex);
  std::minstd_rand coin(std::random_device{}());
  std::size_t next = 0;
  std::size_t running = 0;
  auto fired = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  for (;;) {
    while (running < limit && next < count) {
      set.spawn(make(next++));
      ++running;
    }
    if (running == 0) co_return true;
    // Token and results are looked at in random order, so neither starves the other.
    const bool token_first = (coin() & 1U) != 0;
    if (token_first && fired()) co_return false;
    const auto seen = notify->epoch();
    bool progressed = false;
    while (auto out = set.try_join_next()) {
      --running;
      progressed = true;
      if (out->failed()) std::rethrow_exception(out->error);
      if (!out->completed()) continue;
      auto& value = *out->value;
      if (!value) co_return std::unexpected(std::move(value.error()));
      on_done(std::move(*value));
    }
    if (!token_first && fired()) co_return false;
    if (progressed) continue;
    if (cancel == nullptr) {
      co_await notify->async_wait(seen, boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
      timer.expires_after(kCancelPoll);
      co_await (notify->async_wait(seen, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
  }
}

}  // namespace veltranquist_bridge::sync::apply::bounded
