// The two entry points the Windows installer runs with raised privileges.
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::windows_only {

ExitStatus cmd_windows_only(const Invocation& in) {
  stdio::diag(std::string(in.word) + " is supported only on Windows");
  return ExitStatus::Failure;
}

}  // namespace veltranquist_bridge::cli::windows_only
