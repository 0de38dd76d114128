// The entry point the program runs itself under when a change needs
// administrator rights: it carries out the request file's steps and writes
// its report of the verified ones to the report file.
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/install/elevation/protocol.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::elevated_install {

ExitStatus cmd_elevated_install(const Invocation& in) {
  const auto& args = in.flags.positionals();
  if (args.size() != 2) {
    stdio::diag(std::string(in.word) + " needs a request file and a report file");
    return ExitStatus::Usage;
  }
  return from_code(static_cast<std::uint8_t>(install::elevation::carry_out_request(args[0], args[1])));
}

}  // namespace veltranquist_bridge::cli::elevated_install
