// `feedback-status`: the outbox of this device's enrolment, summed up and
// entry by entry.
#include <veltranquist_bridge/cli/command.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/feedback/outbox.hpp>
#include <veltranquist_bridge/stdio.hpp>

namespace veltranquist_bridge::cli::feedback_status {

namespace {

using feedback::FeedbackError;
using feedback::FeedbackResult;
using veltranquist_models::feedback::EvaluatorClient;

std::string_view debug_name(EvaluatorClient c) {
  switch (c) {
    case EvaluatorClient::ClaudeCode: return "ClaudeCode";
    case EvaluatorClient::OpenCode: return "OpenCode";
    case EvaluatorClient::Codex: return "Codex";
    case EvaluatorClient::Hermes: return "Hermes";
    case EvaluatorClient::ClaudeDesktop: return "ClaudeDesktop";
  }
  // Reached only by a value outside the enumerators above, which is shown under the first name.
  return "ClaudeCode";
}

// The variant's index picks the name, so this list must keep the order and number of Delivery's
// alternatives. One added there and not here would read past the end of the array.
std::string_view state_name(const feedback::outbox::Delivery& d) {
  constexpr std::string_view names[] = {"Unacknowledged", "Acknowledged", "Conflict", "CredentialRejected", "Rejected"};
  return names[d.index()];
}

// Builds the whole text before anything is printed, so a failure at any step leaves no partial
// report. Enrolment and outbox share the same metadata root, and the enrolment is the one for the
// configured gateway.
FeedbackResult<std::string> report(const BridgeContext& ctx) {
  const auto& config = ctx.config();
  if (!config) return std::unexpected(FeedbackError::configuration(config.error()));
  auto root = feedback::credentials::metadata_root();
  if (!root) return std::unexpected(root.error());
  auto enrollment = feedback::Enrollment::load(*root, config->gateway());
  if (!enrollment) return std::unexpected(enrollment.error());
  auto state = feedback::Outbox::of(*enrollment, *root).read();
  if (!state) return std::unexpected(state.error());
  std::size_t open = 0, superseded = 0, acknowledged = 0, verified = 0;
  // Each pending plan adds to exactly one of the two counters, picked by its superseded flag.
  for (const auto& [_, p] : state->pending_installations) (p.superseded ? superseded : open) += 1;
  for (const auto& [_, e] : state->entries) {
    // Verified receipts are counted within the acknowledged ones, so the two figures overlap and
    // must not be added up.
    if (const auto* response = e.acknowledged()) {
      ++acknowledged;
      if (response->fully_verified) ++verified;
    }
  }
  std::string out = "installation plans: " + std::to_string(open) + " unacknowledged, " + std::to_string(superseded) +
                    " superseded without verified evidence\n";
  // With 5 entries, 3 of them acknowledged and 1 of those verified, this reads 3 acknowledged, 2
  // unacknowledged, 1 fully verified. The subtraction can't wrap, since the acknowledged ones were
  // counted from the same entries. "Unacknowledged" here covers every other delivery state,
  // rejections and conflicts included; the lines below tell them apart.
  out += "installation receipts: " + std::to_string(acknowledged) + " acknowledged, " +
         std::to_string(state->entries.size() - acknowledged) + " unacknowledged, " + std::to_string(verified) +
         " fully verified\n";
  for (const auto& [key, e] : state->entries)
    out += std::string(debug_name(e.request.host)) + " " + key + " generation " + std::to_string(e.request.generation) +
           ": " + std::string(state_name(e.delivery)) + "\n";
  return out;
}

}  // namespace

ExitStatus cmd_feedback_status(const Invocation& in) {
  auto text = report(*in.ctx);
  if (!text) {
    stdio::diag("feedback-status: " + text.error().message());
    return ExitStatus::Failure;
  }
  // The text already ends each line with a newline, so it is printed as it stands.
  stdio::print_str(*text);
  return ExitStatus::Ok;
}

}  // namespace veltranquist_bridge::cli::feedback_status
