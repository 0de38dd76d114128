// `validate`: the self-check report on standard output; 1 when a critical
// check failed.
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_bridge/validate.hpp>

namespace veltranquist_bridge::cli::validate {

ExitStatus cmd_validate(const Invocation& in) {
  const auto report = runtime::block_on(
      in.ctx->runtime(), veltranquist_bridge::validate::run(in.ctx->http_client(), in.ctx->policy_store()));
  stdio::print_str(report.rendered());
  return report.any_failed ? ExitStatus::Failure : ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::validate
