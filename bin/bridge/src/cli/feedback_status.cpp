// `feedback-status`: the outbox it reports on is not in this build.
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::feedback_status {

ExitStatus cmd_feedback_status(const Invocation&) {
  stdio::diag("feedback-status: feedback is not available in this build");
  return ExitStatus::Failure;
}

}  // namespace veltranquist_bridge::cli::feedback_status
