// `clean`: back to the first launch (configuration, PAT, token cache, OAuth
// client, first-use records); organisation plugins and host profiles stay.
#include <veltranquist_bridge/auth/plugin_oauth.hpp>
#include <veltranquist_bridge/auth/setup.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::clean {

// in.ctx is dereferenced without a null test, so the command's row must not use ContextMode::None.
ExitStatus cmd_clean(const Invocation& in) {
  auto report = auth::setup::clean(in.ctx->plugin_tokens().store());
  if (!report) {
    stdio::diag("clean failed: " + report.error().message());
    return ExitStatus::Failure;
  }
  const auto& l = report->layout;
  // The existed flags tell an item removed now from one that was already absent. Both cases end in
  // Ok, so the command can be repeated.
  stdio::print_line(report->config_existed ? "Removed config: " + l.config_file.string()
                                           : "No config at " + l.config_file.string() + " (already clean)");
  stdio::print_line(report->pat_existed ? "Removed PAT:    " + l.pat_file.string()
                                        : "No PAT at    " + l.pat_file.string() + " (already clean)");
  // Printed on every success, since no flag in the report is consulted for the token cache.
  stdio::print_line("Token cache cleared.");
  stdio::print_line(report->oauth_existed ? "OAuth client credentials cleared."
                                          : "No OAuth client credentials (already clean).");
  stdio::print_line("Bridge is back to a fresh splash on next launch.");
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::clean
