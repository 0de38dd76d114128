// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/stale_retry.hpp>

#include <boost/asio/awaitable.hpp>

#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sync/error/apply_failed.hpp>
#include <veltranquist_bridge/sync/steps.hpp>

namespace veltranquist_bridge::sync::stale_retry {

namespace {

// Only an ApplyFailed that wraps StaleManifest counts; for other sync errors get returns null and
// the run is not repeated.
bool went_stale(const RunResult& r) {
  if (r) return false;
  const auto* failed = r.error().get<error::ApplyFailed>();
  return failed != nullptr && failed->error.is<ApplyError::StaleManifest>();
}

}  // namespace

runtime::Task<RunResult> run_once(steps::SyncSteps& steps, const SyncOptions& options) {
  auto first = co_await attempt::run_attempt(steps, options);
  // A success and every other kind of failure go straight back to the caller.
  if (!went_stale(first)) co_return first;
  obs::info("bridge::sync", "manifest went stale during the sync; refetching it once",
            {{"error", first.error().message()}});
  // The copy shares the token, so a cancel still reaches the second attempt.
  SyncOptions fresh = options;
  // Only the freshness differs from the first attempt. The second result is returned whatever it
  // is, so a manifest that goes stale again ends the run with that error.
  fresh.freshness = Freshness::Fresh;
  co_return co_await attempt::run_attempt(steps, fresh);
}

runtime::Task<RunResult> run_once(BridgeContext& ctx, SyncOptions options) {
  // The steps live in this coroutine's frame. Awaiting the inner run, which holds them by
  // reference, keeps them alive until it finishes.
  steps::ContextSteps s(ctx);
  co_return co_await run_once(s, options);
}

runtime::Task<RunResult> run_once(BridgeContext& ctx, const config::ConfigLoad& config, SyncOptions options) {
  steps::ContextSteps s(ctx, config);
  co_return co_await run_once(s, options);
}

}  // namespace veltranquist_bridge::sync::stale_retry
