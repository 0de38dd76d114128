#pragma once
// Uninstalling the bridge from the agents: the installation is removed first,
// then every host's own files are cleared; a host that cannot be cleared
// becomes a warning in the report, never a failure of the whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/install/summary.hpp>
#include <veltranquist_bridge/install/uninstall.hpp>
#include <veltranquist_bridge/integration/enrol.hpp>
#include <veltranquist_bridge/proxy/portfile.hpp>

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

// What a device purge did, and what it could not do.
struct PurgeReport {
  install::UninstallReport uninstall;
  auth::setup::CleanReport cleaned;
  std::vector<std::filesystem::path> removed_proxy_state;
  // The configuration folder of another account's bridge that answers on the proxy port.
  std::optional<std::string> other_install;

  // The host cleanup warnings, then a line for another account's bridge.
  std::vector<std::string> leftovers() const;
};

// The loopback secret, the install identity and the port record, each removal
// verified; files that are not there are neither errors nor listed.
[[nodiscard]] install::InstallResult<std::vector<std::filesystem::path>> remove_proxy_state();

// Uninstall with the credentials, then the local state and the proxy's files;
// another account's bridge on the proxy port is left alone and reported.
// `proxy_port` is where that other bridge is looked for.
[[nodiscard]] install::InstallResult<PurgeReport> purge_device(
    BridgeContext& context, const install::Platform& platform = install::Platform::current(),
    std::uint16_t proxy_port = proxy::portfile::kFirstPort);

}  // namespace veltranquist_bridge::integration::uninstall
