#pragma once
// The sync run for asynchronous callers: the steps block (locks, file writes),
// so the run goes to the runtime's blocking pool and the caller awaits it.
// Pulls in Asio; include only from async code.
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/sync/stale_retry.hpp>

namespace veltranquist_bridge::sync::stale_retry {

// `steps` must outlive the awaited run.
inline boost::asio::awaitable<RunResult> run_once_async(runtime::Runtime& rt, steps::SyncSteps& steps,
                                                        SyncOptions options) {
  co_return co_await runtime::spawn_blocking(rt, [&steps, options = std::move(options)] {
    return run_once(steps, options);
  });
}

inline boost::asio::awaitable<RunResult> run_once_async(BridgeContext& ctx, SyncOptions options) {
  co_return co_await runtime::spawn_blocking(ctx.runtime(), [&ctx, options = std::move(options)] {
    return run_once(ctx, options);
  });
}

}  // namespace veltranquist_bridge::sync::stale_retry
