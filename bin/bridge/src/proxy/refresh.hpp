#pragma once
// Keeps a cached gateway bearer from running out, off the path of requests.
#include <chrono>
#include <memory>

#include <veltranquist_bridge/proxy/token_cache.hpp>

namespace veltranquist_bridge::proxy::refresh {

// Every period (the first check one period after start; a late tick pushes
// the next one a full period out), renews a cached bearer with less than 300
// seconds left. With nothing cached it does nothing: it never fetches the
// first bearer. Runs until aborted.
token_cache::Task<void> refresh_loop(std::shared_ptr<TokenCache> cache,
                                     std::chrono::milliseconds period = std::chrono::seconds(60));

// One tick.
token_cache::Task<void> refresh_tick(TokenCache& cache);

}  // namespace veltranquist_bridge::proxy::refresh
