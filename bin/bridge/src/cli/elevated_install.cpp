// The entry point the program runs itself under when a change needs
// administrator rights: it carries out the request file's steps, as its own
// command line says they must be, and writes its report of the verified ones
// to the report file.
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/install/elevation/protocol.hpp>
#include <veltranquist_bridge/machine_root.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::elevated_install {

namespace {

// The user pkexec or sudo raised: each names it in its own variable, which the
// user cannot set for the raised process.
std::optional<unsigned> invoking_uid() {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string_view text(value);
    unsigned uid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return uid;
  }
  return std::nullopt;
}

}  // namespace

ExitStatus cmd_elevated_install(const Invocation& in) {
  const auto& args = in.flags.positionals();
  if (args.size() != 3) {
    stdio::diag(std::string(in.word) + " needs a request file, a report file and the expected steps");
    return ExitStatus::Usage;
  }
  const install::elevation::ElevatedSide side{machine_root::current(), invoking_uid()};
  return from_code(static_cast<std::uint8_t>(install::elevation::carry_out_request(args[0], args[1], args[2], side)));
}

}  // namespace veltranquist_bridge::cli::elevated_install
