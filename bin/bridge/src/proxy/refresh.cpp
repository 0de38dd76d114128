/*
 * Renews an already cached bearer once per period, in a coroutine that alternates one timer wait
 * with one tick.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <veltranquist_bridge/proxy/refresh.hpp>

#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::proxy::refresh {

namespace {
constexpr std::string_view kTarget = "veltranquist_bridge::proxy::refresh";
}

token_cache::Task<void> refresh_tick(TokenCache& cache) {
  // Leaves fetching the first bearer to others.
  if (!cache.has_entry()) co_return;
  auto bearer = co_await cache.current(token_cache::kMinTtlSecs);
  // A failed renewal is only logged, so the loop lives on and tries again after the next period.
  if (!bearer) obs::debug(kTarget, "token refresh tick did not renew", {{"error", bearer.error().message()}});
}

// The pointer is taken by value so that the coroutine's frame keeps the cache alive while it is
// suspended.
token_cache::Task<void> refresh_loop(std::shared_ptr<TokenCache> cache, std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // Scheduled from when the previous tick ended, so missed ticks are
    // delayed, never fired in a burst.
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await refresh_tick(*cache);
  }
}

}  // namespace veltranquist_bridge::proxy::refresh
