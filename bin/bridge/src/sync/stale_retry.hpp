#pragma once
// The entry point of a sync run: one attempt, and one more with a fresh fetch
// when the manifest went stale while it was being applied.
#include <veltranquist_bridge/sync/attempt.hpp>

namespace veltranquist_bridge::sync::stale_retry {

using attempt::RunResult;

RunResult run_once(steps::SyncSteps& steps, const SyncOptions& options);
RunResult run_once(BridgeContext& ctx, const SyncOptions& options);

}  // namespace veltranquist_bridge::sync::stale_retry
