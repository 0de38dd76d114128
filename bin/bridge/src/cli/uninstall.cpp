// `uninstall`: the host selection is checked; the removal itself is not in this build.
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::cli::uninstall {

namespace host = veltranquist_models::bridge::host;

namespace {

struct UninstallOptions {
  std::vector<host::HostKind> hosts;  // empty: everything
};

[[nodiscard]] std::expected<UninstallOptions, host::UnknownHostKind> uninstall_options(const Flags& flags) {
  UninstallOptions out;
  for (const auto& id : flags.list("--host")) {
    auto k = host::from_str(id);
    if (!k) return std::unexpected(k.error());
    out.hosts.push_back(*k);
  }
  return out;
}

}  // namespace

ExitStatus cmd_uninstall(const Invocation& in) {
  auto options = uninstall_options(in.flags);
  if (!options) {
    stdio::diag(options.error().message());
    return ExitStatus::Usage;
  }
  stdio::diag("uninstall: not available in this build");
  return ExitStatus::Failure;
}

}  // namespace veltranquist_bridge::cli::uninstall
