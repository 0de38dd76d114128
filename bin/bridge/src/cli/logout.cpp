// `logout`: the stored PAT and the credential settings go; `gateway_url` stays.
#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::logout {

// The single setup call does all the removal and is also handed the plugin tokens' secret store.
// The paths printed come from its answer, so nothing is reported as removed when it fails.
ExitStatus cmd_logout(const Invocation& in) {
  auto done = auth::setup::logout(in.ctx->plugin_tokens().store());
  if (!done) {
    stdio::diag("logout failed: " + done.error().message());
    return ExitStatus::Failure;
  }
  stdio::print_line("Removed PAT.");
  stdio::print_line("  config: " + done->config_file.string());
  stdio::print_line("  secret: " + done->pat_file.string());
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::logout
