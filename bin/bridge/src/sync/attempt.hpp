#pragma once
// One sync attempt, from the pending-feedback step to the summary.
#include <expected>

#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/error.hpp>
#include <veltranquist_bridge/sync/summary.hpp>
#include <veltranquist_bridge/sync/sync.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}
namespace veltranquist_bridge::sync::steps {
class SyncSteps;
}

namespace veltranquist_bridge::sync::attempt {

using RunResult = std::expected<SyncSummary, SyncError>;

// Runs the steps strictly in order; the first step that ends the run returns
// its error unchanged, after both locks were released. The steps and the
// options must outlive the awaited task.
runtime::Task<RunResult> run_attempt(steps::SyncSteps& steps, const SyncOptions& options);
runtime::Task<RunResult> run_attempt(BridgeContext& ctx, SyncOptions options);

}  // namespace veltranquist_bridge::sync::attempt
