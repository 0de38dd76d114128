#pragma once
// The host writer pass: every writer once, in registry order; enabled writers
// apply, the others clear, writers whose applications are all absent are
// skipped. A failed writer becomes a host failure and never stops the pass.
#include <functional>
#include <set>
#include <span>
#include <vector>

#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/progress.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/sync.hpp>

namespace veltranquist_bridge::sync::apply::hosts {

using host_sync::HostSync;

// True when the writer serves at least one registered application and every
// one of them reports that it is not installed.
bool app_absent(const HostSync& writer, BridgeContext& ctx);

using AppAbsent = std::function<bool(const HostSync&)>;
using Progress = std::function<void(const progress::SyncProgress&)>;

struct PassResult {
  std::vector<HostFailure> failures;
  std::vector<HostWarning> warnings;
  std::set<HostKind> absent;
  // Kinds whose writers are enabled, present and succeeded: evidence is captured for them.
  std::vector<HostKind> evidence_kinds;
};

runtime::Task<PassResult> run_pass(const host_sync::ApplyContext& ctx, std::span<const HostSync* const> writers,
                                   const AppAbsent& absent, const Progress& progress);

}  // namespace veltranquist_bridge::sync::apply::hosts
