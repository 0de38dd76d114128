// `device-enroll`: the administrator-issued device credential is checked; the
// enrolment itself is not in this build.
#include <filesystem>
#include <system_error>

#include <veltranquist_bridge/cli/args.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::device_enroll {

namespace {
constexpr std::uintmax_t kMaxTokenFileBytes = 256;
}  // namespace

ExitStatus cmd_device_enroll(const Invocation& in) {
  auto fail = [](const std::string& why) {
    stdio::diag("device-enroll: " + why + "; use --token-file with an administrator-issued device credential");
    return ExitStatus::Failure;
  };
  auto token_file = in.flags.value("--token-file");
  if (!token_file) return fail("device enrollment is required");
  std::error_code ec;
  auto size = std::filesystem::file_size(*token_file, ec);
  if (ec) return fail("feedback storage failed: " + ec.message());
  if (size > kMaxTokenFileBytes) return fail("device enrollment is required");
  auto text = fsutil::read_optional(*token_file);
  if (!text || !*text) return fail("feedback storage failed: " + (text ? std::string("not found") : text.error().message()));
  if (args::trim(**text).empty()) return fail("device enrollment is required");
  return fail("feedback enrolment is not available in this build");
}

}  // namespace veltranquist_bridge::cli::device_enroll
