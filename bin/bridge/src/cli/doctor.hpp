#pragma once
// `doctor`: a fixed sequence of checks, one line each, and a summary. It
// changes nothing but its write probes, the bridge's own folders when they are
// missing, and the bearer cache the credential chain may refresh.
#include <vector>

#include <veltranquist_bridge/cli/doctor/check.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::cli::doctor {

struct Report {
  std::vector<Check> checks;
  bool failed = false;  // at least one `Fail` line
};

// Every check in order; only a configuration that does not load ends early.
runtime::Task<Report> run_checks(BridgeContext& ctx);

}  // namespace veltranquist_bridge::cli::doctor
