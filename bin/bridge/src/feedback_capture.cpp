// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/feedback_capture.hpp>

#include <boost/asio/this_coro.hpp>

#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_bridge/context.hpp>
#include <veltranquist_bridge/feedback/client_kind.hpp>
#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/feedback/outbox.hpp>
#include <veltranquist_bridge/feedback/sync.hpp>
#include <veltranquist_bridge/feedback_capture/hosts.hpp>
#include <veltranquist_bridge/host_sync.hpp>

namespace veltranquist_bridge::feedback_capture {

namespace {
using feedback::FeedbackError;
using feedback::FeedbackResult;
using veltranquist_models::bridge::host::HostKind;

// Reserves each of the host's published skills that has no acknowledged receipt yet, then recovers
// and delivers. The reservations must be stored first, because recover_pending takes its work from
// the outbox rather than from this list.
runtime::Task<FeedbackResult<CaptureOutcome>> capture(HostKind host, const host_sync::ApplyContext& ctx) {
  const auto client = veltranquist_models::feedback::from_host_kind(host);
  // These point into the manifest held by `ctx`, which must therefore outlive the coroutine.
  std::vector<const veltranquist_models::bridge::manifest::entries::SkillEntry*> selected;
  for (const auto& skill : ctx.manifest.skills) {
    if (!skill.publication) continue;
    const bool targeted =
        skill.hosts.empty() || std::any_of(skill.hosts.begin(), skill.hosts.end(),
                                           [&](const auto& h) { return feedback::client_kind(h) == client; });
    if (targeted) selected.push_back(&skill);
  }
  // Returns before the folder, configuration and enrolment are looked at, so a host with no
  // published skills succeeds even on a device that was never enrolled.
  if (selected.empty()) co_return CaptureOutcome{};
  auto root = feedback::credentials::metadata_root();
  if (!root) co_return std::unexpected(root.error());
  const auto& config = ctx.bridge.config();
  if (!config) co_return std::unexpected(FeedbackError::configuration(config.error()));
  auto enrollment = feedback::Enrollment::load(*root, config->gateway());
  if (!enrollment) co_return std::unexpected(enrollment.error());
  // Receipts are sent under the enrolment's identity, so a manifest belonging to another user must
  // not be reported through it.
  if (enrollment->consumer_id != ctx.manifest.user_id) co_return std::unexpected(FeedbackError::ForeignScope{});
  auto box = feedback::Outbox::of(*enrollment, *root);
  for (const auto* skill : selected) {
    auto acknowledged = box.has_acknowledged_receipt(client, *skill->publication);
    if (!acknowledged) co_return std::unexpected(acknowledged.error());
    // Already proven to the gateway; a fresh reservation would only repeat the work.
    if (*acknowledged) continue;
    auto folders = hosts::roots(host, ctx, *skill);
    if (!folders) co_return std::unexpected(folders.error());
    if (folders->empty()) co_return std::unexpected(FeedbackError::HostUnavailable{});
    auto reserved =
        box.reserve_installation(feedback::PendingInstallation::create(*skill->publication, client, *folders));
    if (!reserved) co_return std::unexpected(reserved.error());
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto counts = co_await feedback::sync::recover_pending(executor, box, *enrollment, ctx.manifest, client);
  // A recovery error ends the capture here, and receipts already queued wait in the outbox for a
  // later delivery.
  if (!counts) co_return std::unexpected(counts.error());
  CaptureOutcome outcome{counts->completed, counts->pending, false};
  // Delivery has its own 10 s on top of recovery's 30 s, so the two steps together are allowed
  // about 40 s.
  auto delivered = co_await feedback::sync::deliver_within_budget(executor, box, *enrollment);
  // Running out of time is not an error, since the receipts remain queued; it only sets the flag
  // for the note. A failure met within the time is returned as one.
  if (!delivered)
    outcome.undelivered = true;
  else if (!*delivered)
    co_return std::unexpected(delivered->error());
  co_return outcome;
}

}  // namespace

// Pending recoveries take precedence over undelivered receipts, so at most one note is given. With
// 3 completed and 2 pending it reads "2 of 5 installation receipts still pending after 30s",
// followed by the retry notice.
std::optional<std::string> CaptureOutcome::pending_note() const {
  if (pending > 0)
    return std::to_string(pending) + " of " + std::to_string(completed + pending) +
           " installation receipts still pending after " + std::to_string(feedback::sync::kRecoveryBudget.count()) +
           "s; retried on the next sync";
  if (undelivered)
    return std::string("installation receipts are queued but not yet delivered; retried on the next sync");
  return std::nullopt;
}

// Returns the host beside its result, so a caller that runs several hosts can tell the outcomes
// apart. An error stays inside the pair and does not hide which host it belongs to.
runtime::Task<std::pair<HostKind, FeedbackResult<CaptureOutcome>>> capture_host(HostKind host,
                                                                                const host_sync::ApplyContext& ctx) {
  auto result = co_await capture(host, ctx);
  co_return std::pair{host, std::move(result)};
}

}  // namespace veltranquist_bridge::feedback_capture
