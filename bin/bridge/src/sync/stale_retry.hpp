#pragma once
// The entry point of a sync run: one attempt, and one more with a fresh fetch
// when the manifest went stale while it was being applied.
#include <expected>

#include <veltranquist_bridge/sync/attempt.hpp>

namespace veltranquist_bridge::config {
struct Config;
struct ConfigReadError;
}  // namespace veltranquist_bridge::config

namespace veltranquist_bridge::sync::stale_retry {

using attempt::RunResult;

// The run itself is a coroutine: a blocking caller (a command body) enters it
// with runtime::block_on, which is the run's one way in from blocking code.
// The steps, the configuration and the options must outlive the awaited task.
runtime::Task<RunResult> run_once(steps::SyncSteps& steps, const SyncOptions& options);
// With the command's configuration (the context's), or with `config`.
runtime::Task<RunResult> run_once(BridgeContext& ctx, SyncOptions options);
// `config` is a config::ConfigLoad, spelt out so that declaring the run needs
// no configuration header.
runtime::Task<RunResult> run_once(BridgeContext& ctx,
                                  const std::expected<config::Config, config::ConfigReadError>& config,
                                  SyncOptions options);

}  // namespace veltranquist_bridge::sync::stale_retry
