// `diagnostics`: the build block, the dump and the registry section.
#include <veltranquist_bridge/buildinfo.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/diagnostics_state.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::diagnostics {

ExitStatus cmd_diagnostics(const Invocation& in) {
  stdio::print_str(buildinfo::render() + "\n" + diagnostics_state::render(*in.ctx) + "\n" +
                   diagnostics_state::registry_section());
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::diagnostics
