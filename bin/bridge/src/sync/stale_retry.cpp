#include <veltranquist_bridge/sync/stale_retry.hpp>

#include <veltranquist_bridge/obs/log.hpp>

namespace veltranquist_bridge::sync::stale_retry {

namespace {

bool went_stale(const RunResult& r) {
  if (r) return false;
  const auto* failed = r.error().get<error::ApplyFailed>();
  return failed != nullptr && failed->stale_manifest;
}

}  // namespace

RunResult run_once(steps::SyncSteps& steps, const SyncOptions& options) {
  auto first = attempt::run_attempt(steps, options);
  if (!went_stale(first)) return first;
  obs::info("bridge::sync", "manifest went stale during the sync; refetching it once",
            {{"error", first.error().message()}});
  // The copy shares the token, so a cancel still reaches the second attempt.
  SyncOptions fresh = options;
  fresh.freshness = Freshness::Fresh;
  return attempt::run_attempt(steps, fresh);
}

RunResult run_once(BridgeContext& ctx, const SyncOptions& options) {
  steps::ContextSteps s(ctx);
  return run_once(s, options);
}

RunResult run_once(BridgeContext& ctx, const config::ConfigLoad& config, const SyncOptions& options) {
  steps::ContextSteps s(ctx, config);
  return run_once(s, options);
}

}  // namespace veltranquist_bridge::sync::stale_retry
