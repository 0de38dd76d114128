// `device-enroll`: confirms an administrator-issued device credential with the
// gateway and stores it as this device's feedback enrolment.
#include <filesystem>
#include <system_error>

#include <veltranquist_bridge/cli/args.hpp>
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/feedback/enrol.hpp>
#include <veltranquist_bridge/feedback/transport.hpp>
#include <veltranquist_bridge/fsutil.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/stdio.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::cli::device_enroll {

namespace {

using feedback::FeedbackError;
using feedback::FeedbackResult;

// Upper bound on the whole file, counted before trimming: 256 bytes pass, 257 are refused, and
// surrounding white space counts towards it.
constexpr std::uintmax_t kMaxTokenFileBytes = 256;

// Checks the size before reading, so an oversized file is never loaded. An absent flag and an
// oversized file both give EnrollmentRequired, while file system failures give a storage error
// that names the path.
FeedbackResult<std::string> read_token(const std::optional<std::string>& token_file) {
  if (!token_file) return std::unexpected(FeedbackError::EnrollmentRequired{});
  std::error_code ec;
  auto size = std::filesystem::file_size(*token_file, ec);
  if (ec) return std::unexpected(FeedbackError::storage(fsutil::io_context(*token_file, ec)));
  if (size > kMaxTokenFileBytes) return std::unexpected(FeedbackError::EnrollmentRequired{});
  auto text = fsutil::read_optional(*token_file);
  if (!text) return std::unexpected(FeedbackError::storage(*token_file, text.error()));
  // The size was read a moment ago, so an empty result here means the file went away between the
  // two calls; it is reported as an ordinary "no such file" error.
  if (!*text)
    return std::unexpected(FeedbackError::storage(
        fsutil::io_context(*token_file, std::make_error_code(std::errc::no_such_file_or_directory))));
  // Trimming drops the line break that an editor or a shell redirect usually leaves at the end.
  return std::string(veltranquist_identifiers::ascii::trim(**text));
}

// Each step returns its own error at once and save comes last, so a refusal by the gateway or a
// malformed answer ends the function before the new enrolment is written.
FeedbackResult<feedback::Enrollment> enrol(BridgeContext& ctx, const std::optional<std::string>& token_file) {
  auto token = read_token(token_file);
  if (!token) return std::unexpected(token.error());
  const auto& config = ctx.config();
  if (!config) return std::unexpected(FeedbackError::configuration(config.error()));
  const std::string gateway = config->gateway();
  // Blocks the calling thread until the exchange is over; gateway and token are locals that
  // outlive the call.
  auto answer =
      runtime::block_on(ctx.runtime(), feedback::transport::enroll(runtime::executor(ctx.runtime()), gateway, *token));
  if (!answer) return std::unexpected(answer.error());
  auto root = feedback::credentials::metadata_root();
  if (!root) return std::unexpected(root.error());
  // The ids in the answer are plain text and must pass try_new before they can become part of an
  // enrolment; a malformed one ends as a Data error.
  auto device = veltranquist_identifiers::DeviceId::try_new(answer->device_id);
  if (!device) return std::unexpected(FeedbackError::Data{device.error().message()});
  auto consumer = veltranquist_identifiers::UserId::try_new(answer->consumer_id);
  if (!consumer) return std::unexpected(FeedbackError::Data{consumer.error().message()});
  // The token is moved into the enrolment here and must not be read afterwards.
  auto fresh = feedback::Enrollment::create(gateway, std::move(*device), std::move(*consumer), std::move(*token));
  if (!fresh) return std::unexpected(fresh.error());
  // Looked up before save, so that keep_installation has both the earlier record for this gateway
  // and the fresh one in hand while the fresh one can still be changed.
  auto previous = feedback::enrol::previous_enrolment(*root, gateway);
  if (!previous) return std::unexpected(previous.error());
  feedback::enrol::keep_installation(*fresh, *previous);
  if (auto saved = fresh->save(*root); !saved) return std::unexpected(saved.error());
  return std::move(*fresh);
}

}  // namespace

ExitStatus cmd_device_enroll(const Invocation& in) {
  auto enrolled = enrol(*in.ctx, in.flags.value("--token-file"));
  if (!enrolled) {
    stdio::diag("device-enroll: " + enrolled.error().message() +
                "; use --token-file with an administrator-issued device credential");
    return ExitStatus::Failure;
  }
  stdio::print_line("Device " + enrolled->device_id.as_str() + " enrolled for installation feedback");
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::device_enroll
