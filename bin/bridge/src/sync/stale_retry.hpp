#pragma once
// The entry point of a sync run: one attempt, and one more with a fresh fetch
// when the manifest went stale while it was being applied.
#include <veltranquist_bridge/sync/attempt.hpp>

namespace veltranquist_bridge::sync::stale_retry {

using attempt::RunResult;

// The run itself is a coroutine: a blocking caller (a command body) enters it
// with runtime::block_on, which is the run's one way in from blocking code.
// The steps, the configuration and the options must outlive the awaited task.
runtime::Task<RunResult> run_once(steps::SyncSteps& steps, const SyncOptions& options);
// With the command's configuration (the context's), or with `config`.
runtime::Task<RunResult> run_once(BridgeContext& ctx, SyncOptions options);
runtime::Task<RunResult> run_once(BridgeContext& ctx, const config::ConfigLoad& config, SyncOptions options);

}  // namespace veltranquist_bridge::sync::stale_retry
