#pragma once
// Uninstalling the bridge from the agents: the installation is removed first,
// then every host's own files are cleared; a host that cannot be cleared
// becomes a warning in the report, never a failure of the whole.
#include <string>
#include <vector>

#include <veltranquist_bridge/install/summary.hpp>
#include <veltranquist_bridge/install/uninstall.hpp>
#include <veltranquist_bridge/integration/enrol.hpp>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::integration::uninstall {

// Claude Code's removal: the bridge's keys out of its settings files.
enrol::Report claude_code_removal();

// Cowork's enable keys, Claude Code's files, what every other host writer
// placed in its agent's files (managed MCP servers with their host tokens,
// skills, ownership records), then every host profile; each failure is a
// warning (also written to the diagnostic channel).
std::vector<std::string> clear_hosts(BridgeContext& context);

// The installation removal, then the hosts; a removal error is returned
// as it is and the hosts are left alone.
[[nodiscard]] install::InstallResult<install::UninstallReport> uninstall(
    bool purge, BridgeContext& context, const install::Platform& platform = install::Platform::current());

}  // namespace veltranquist_bridge::integration::uninstall
