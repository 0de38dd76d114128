// `help`, `--help`, `-h`: the usage text on standard output.
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/cli/usage.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::help {

ExitStatus cmd_help(const Invocation&) {
  stdio::print_str(usage_text());
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::help
