#pragma once
// The entry point of a sync run: one attempt, and one more with a fresh fetch
// when the manifest went stale while it was being applied.
#include <veltranquist_bridge/sync/attempt.hpp>

namespace veltranquist_bridge::sync::stale_retry {

using attempt::RunResult;

RunResult run_once(steps::SyncSteps& steps, const SyncOptions& options);
// With the command's configuration (the context's), or with `config`.
RunResult run_once(BridgeContext& ctx, const SyncOptions& options);
RunResult run_once(BridgeContext& ctx, const config::ConfigLoad& config, const SyncOptions& options);

}  // namespace veltranquist_bridge::sync::stale_retry
