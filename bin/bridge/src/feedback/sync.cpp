// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/feedback/sync.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <veltranquist_bridge/feedback/client_kind.hpp>
#include <veltranquist_bridge/feedback/readback.hpp>
#include <veltranquist_bridge/feedback/transport.hpp>
#include <veltranquist_bridge/gateway/auth.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_json/codec.hpp>

namespace veltranquist_bridge::feedback::sync {

namespace {

namespace http = gateway::http;
namespace rc = veltranquist_models::feedback::receipts;
// The log target under which the recovery messages of this code are grouped.
constexpr std::string_view kTarget = "veltranquist_bridge::feedback::sync";

// Whole seconds for error texts: the cast truncates, so 10 s gives "10s" and 1,500 ms would give
// "1s".
template <class Rep, class Period>
std::string seconds_text(std::chrono::duration<Rep, Period> d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

// The task's result, or none when the time ran out first (the task is then
// cancelled).
template <class T, class Rep, class Period>
runtime::Task<std::optional<T>> within(runtime::Task<T> task, std::chrono::duration<Rep, Period> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The operator cancels the loser and waits for it to wind down before resuming here, so nothing
  // of the task still runs once this returns. Cancellation only takes effect where the task is
  // suspended: blocking file or outbox work inside it runs on past the limit. Index 0 holds the
  // task's result, index 1 means the timer finished first.
  auto raced = co_await (std::move(task) || timer.async_wait(boost::asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// The outbox's status for a failed request: the gateway's, or 0 when it gave none.
std::uint16_t status_of(const FeedbackError& e) {
  // Only a refusal by the gateway carries a status. A failed connection, an oversized answer or an
  // unreadable one all map to 0.
  if (const auto* r = e.as<FeedbackError::Rejected>()) return r->status;
  return 0;
}

// No back-off reaches further ahead than its ceiling: a later time was set by a
// clock that has since gone back, and waiting for it could hold an entry for days.
bool due(const UtcDateTime& next_attempt, const UtcDateTime& now) {
  // Equality counts as due: an entry set for second 100 is sent at second 100.
  if (!(now < next_attempt)) return true;
  return next_attempt.instant.seconds - now.instant.seconds > std::chrono::seconds(outbox::kBackoffCeilingSecs);
}

// Escapes one value for use in a path by encoding it as the form field "x" and dropping the
// leading "x=", which is the two characters skipped. Without it, a slash or question mark in an id
// would change which resource the path names.
std::string form_component(std::string_view text) {
  return gateway::auth::form_urlencode({{"x", std::string(text)}}).substr(2);
}

}  // namespace

// Works from a snapshot of the outbox and writes each outcome back as it is known, so a run
// cancelled by its budget keeps what it has already recorded. A failed request is remembered in
// `last` and the pass goes on to other entries; a failure to read or write the outbox ends the
// pass at once.
runtime::Task<FeedbackResult<>> deliver(http::Executor executor, Outbox outbox, Enrollment enrollment) {
  if (auto ok = outbox.require_enrollment(enrollment); !ok) co_return ok;
  auto snapshot = outbox.entries();
  if (!snapshot) co_return std::unexpected(snapshot.error());
  // Read once, so every entry in this pass is judged against the same moment.
  const auto now = outbox.now();
  std::optional<FeedbackError> last;
  std::size_t handled = 0;
  for (auto& [key, entry] : *snapshot) {
    if (handled >= kMaxDueEntries) break;
    // Only these two states lead to a send, and only once the back-off has passed. Any other
    // delivery state is left alone here, apart from an acknowledged entry with bindings still to
    // send.
    const bool receipt_due = (std::holds_alternative<outbox::Unacknowledged>(entry.delivery) ||
                              std::holds_alternative<outbox::CredentialRejected>(entry.delivery)) &&
                             due(entry.next_attempt, now);
    const auto* ack = entry.acknowledged();
    // Bindings need the receipt id from a fully verified acknowledgement. They do not look at
    // `next_attempt`, so an undelivered one is tried on each pass that reaches its entry.
    const bool bindings_due = ack && ack->fully_verified &&
                              std::any_of(entry.session_bindings.begin(), entry.session_bindings.end(),
                                          [](const auto& b) { return !b.second; });
    if (!receipt_due && !bindings_due) continue;
    // Counts only entries with work to do, so finished entries in the snapshot do not use up the
    // limit of 64.
    ++handled;

    std::optional<rc::ConsumerReceiptResponse> response;
    // When the receipt was acknowledged in an earlier pass, its stored answer supplies the receipt
    // id and no receipt is sent again.
    if (ack) response = *ack;
    if (receipt_due) {
      auto body =
          co_await transport::exchange(executor, enrollment.gateway, enrollment.credential, http::Method::Post,
                                       std::string(transport::kReceiptsPath),
                                       veltranquist_json::to_string(entry.request), transport::kReceiptAnswerLimit);
      FeedbackResult<rc::ConsumerReceiptResponse> answer = std::unexpected(FeedbackError::TransportUnavailable{});
      if (body) {
        auto parsed = veltranquist_json::from_str<rc::ConsumerReceiptResponse>(*body);
        if (parsed)
          answer = std::move(*parsed);
        else
          answer = std::unexpected(FeedbackError::Data{parsed.error().message()});
      } else {
        answer = std::unexpected(body.error());
      }
      if (!answer) {
        // The request that was sent goes along with the outcome, so that the outbox can tell
        // whether the entry still holds that same request. Status 0 stands for a failure without a
        // gateway answer.
        if (auto recorded = outbox.delivery(key, status_of(answer.error()), &entry.request); !recorded)
          co_return std::unexpected(recorded.error());
        last = answer.error();
        continue;
      }
      // The acknowledgement is stored before any binding is sent. If the run stops after this, the
      // next pass finds the entry acknowledged and goes on with the bindings alone.
      auto recorded = outbox.delivery(key, *answer, &entry.request);
      if (!recorded) co_return std::unexpected(recorded.error());
      // Replaced or answered meanwhile: the next pass works from what is stored.
      if (!*recorded || !answer->fully_verified) continue;
      response = std::move(*answer);
    }
    if (!response || !response->fully_verified) continue;
    // Each binding carries its own delivered flag, so a pass that stopped after two of five
    // resumes with the third.
    for (const auto& [session_id, delivered] : entry.session_bindings) {
      if (delivered) continue;
      rc::SessionBindingRequest binding{response->receipt_id, entry.request.host,
                                        veltranquist_identifiers::NativeSessionId(session_id)};
      auto sent = co_await transport::exchange(executor, enrollment.gateway, enrollment.credential, http::Method::Post,
                                               std::string(transport::kSessionBindingsPath),
                                               veltranquist_json::to_string(binding), transport::kReceiptAnswerLimit);
      if (sent) {
        // The answer only has to be readable JSON; its content is not used. An unreadable one
        // counts as a failed send, so the binding is not marked delivered.
        auto any = veltranquist_json::Document::parse(*sent);
        if (!any) sent = std::unexpected(FeedbackError::Data{any.error().message()});
      }
      if (!sent) {
        last = sent.error();
        // The entry's remaining bindings wait for a later pass, while the loop over the other
        // entries continues.
        break;
      }
      if (auto recorded = outbox.acknowledge_session(key, response->receipt_id, session_id); !recorded)
        co_return std::unexpected(recorded.error());
    }
  }
  if (last) co_return std::unexpected(*last);
  co_return FeedbackResult<>{};
}

// The two layers of the result differ: an empty optional means the time ran out, while an inner
// error means delivery finished within its time but met a failure.
runtime::Task<std::optional<FeedbackResult<>>> deliver_within_budget(http::Executor executor, Outbox outbox,
                                                                     Enrollment enrollment) {
  co_return co_await within(deliver(executor, std::move(outbox), std::move(enrollment)), kDeliveryBudget);
}

runtime::Task<FeedbackResult<>> deliver_pending_in(http::Executor executor, std::filesystem::path root,
                                                   std::string gateway_url) {
  auto enrollment = Enrollment::load(root, gateway_url);
  if (!enrollment) co_return std::unexpected(enrollment.error());
  // The outbox has to be built before the next statement moves the enrolment away.
  auto box = Outbox::of(*enrollment, root);
  auto done = co_await deliver_within_budget(executor, std::move(box), std::move(*enrollment));
  if (!done) co_return std::unexpected(FeedbackError::Timeout{seconds_text(kDeliveryBudget)});
  co_return std::move(*done);
}

runtime::Task<FeedbackResult<>> deliver_pending(http::Executor executor, std::string gateway_url) {
  auto root = credentials::metadata_root();
  if (!root) co_return std::unexpected(root.error());
  co_return co_await deliver_pending_in(std::move(executor), std::move(*root), std::move(gateway_url));
}

// Both conditions must hold: the host is enabled in the manifest, and some skill there carries
// exactly the reserved publication. A newer publication of the same skill therefore makes an older
// reservation not current.
bool current_installation(const veltranquist_models::bridge::manifest::SignedManifest& manifest,
                          const PendingInstallation& reservation) {
  const bool enabled = std::any_of(manifest.enabled_hosts.begin(), manifest.enabled_hosts.end(), [&](auto host) {
    return veltranquist_models::feedback::from_host_kind(host) == reservation.host;
  });
  if (!enabled) return false;
  return std::any_of(manifest.skills.begin(), manifest.skills.end(), [&](const auto& skill) {
    if (!skill.publication || !(*skill.publication == reservation.publication)) return false;
    // An empty host list means the skill goes to every enabled host, so the enabled check above is
    // enough.
    if (skill.hosts.empty()) return true;
    return std::any_of(skill.hosts.begin(), skill.hosts.end(),
                       [&](const std::string& h) { return client_kind(h) == reservation.host; });
  });
}

// Nothing is queued until every root has been written and read back, so an error on any root
// leaves no receipt behind. Files already written to earlier roots stay in place.
runtime::Task<FeedbackResult<>> recover_installation(http::Executor executor, Enrollment enrollment, Outbox outbox,
                                                     PendingInstallation reservation) {
  const auto& pub = reservation.publication;
  std::string path = "/api/v1/consumer/resources/" + form_component(pub.resource_id.as_str()) + "/publications/" +
                     form_component(pub.publication_id.as_str()) +
                     "/bundle?host=" + std::string(veltranquist_models::feedback::as_str(reservation.host));
  auto body =
      co_await transport::exchange(std::move(executor), enrollment.gateway, enrollment.credential, http::Method::Get,
                                   std::move(path), std::nullopt, transport::kPlanAnswerLimit);
  if (!body) co_return std::unexpected(body.error());
  auto plan = veltranquist_json::from_str<rc::ConsumerInstallationPlan>(*body);
  if (!plan) co_return std::unexpected(FeedbackError::Data{plan.error().message()});
  // The plan must match the reservation in every one of these fields before any file is written.
  // If generation 3 was reserved and the gateway answers with generation 4, this ends in
  // PlanMismatch with the folders untouched.
  if (plan->host != reservation.host || plan->publication_id != pub.publication_id ||
      plan->resource_id != pub.resource_id || plan->revision_id != pub.revision_id ||
      plan->generation != pub.generation || plan->bundle_digest.as_str() != pub.bundle_digest.as_str())
    co_return std::unexpected(FeedbackError::readback(ReadbackFault::PlanMismatch{}));
  // Without a root the loop below would leave `receipt` empty, and it is dereferenced when queued.
  if (reservation.roots.empty()) co_return std::unexpected(FeedbackError::readback(ReadbackFault::NoRoots{}));
  std::optional<rc::ConsumerReceiptRequest> receipt;
  for (const auto& root : reservation.roots) {
    if (auto written = readback::materialize(root, *plan); !written) co_return std::unexpected(written.error());
    auto read = readback::verify(root, *plan, enrollment.installation_id);
    if (!read) co_return std::unexpected(read.error());
    // Each root replaces the previous reading, so the receipt queued is that of the last root.
    receipt = std::move(*read);
  }
  auto queued = outbox.enqueue(std::move(*receipt));
  if (!queued) {
    // Another process (the proxy's heartbeat, a second sync) delivered an
    // earlier reading of this installation while this one was read back: the
    // gateway already holds evidence of the publication, so this reading is
    // done rather than a conflict.
    const auto* readback = queued.error().as<FeedbackError::Readback>();
    if (readback && readback->fault.is<ReadbackFault::AcknowledgedConflict>()) {
      auto held = outbox.has_acknowledged_receipt(reservation.host, pub);
      if (held && *held) co_return FeedbackResult<>{};
    }
    co_return std::unexpected(queued.error());
  }
  co_return FeedbackResult<>{};
}

// The manifest is taken by reference and used after the coroutine has started, so the caller must
// keep it alive until the result is awaited.
runtime::Task<FeedbackResult<RecoveryCounts>> recover_pending(
    http::Executor executor, Outbox outbox, Enrollment enrollment,
    const veltranquist_models::bridge::manifest::SignedManifest& manifest, EvaluatorClient host) {
  // One deadline on the steady clock covers all candidates together, and wall-clock changes do not
  // move it. `now` below is the outbox's time, used only for the stored back-off.
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryBudget;
  auto state = outbox.read();
  if (!state) co_return std::unexpected(state.error());
  const auto now = outbox.now();
  std::vector<std::pair<std::string, PendingInstallation>> candidates;
  RecoveryCounts counts;
  // The loop walks a snapshot, so completing a reservation in the outbox does not disturb the
  // iteration. Leftovers completed here take no place among the 16 candidates.
  for (auto& [key, r] : state->pending_installations) {
    if (candidates.size() >= kMaxCandidates) break;
    if (r.superseded || r.host != host || !due(r.next_attempt, now) || !current_installation(manifest, r)) continue;
    // A run that stopped between queueing its receipt and clearing the
    // reservation leaves it behind; once that receipt is acknowledged, a new
    // read-back could only conflict with it.
    if (outbox::has_acknowledged_receipt(*state, host, r.publication)) {
      if (auto completed = outbox.complete_installation(key); !completed) co_return std::unexpected(completed.error());
      continue;
    }
    candidates.emplace_back(key, std::move(r));
  }
  std::optional<FeedbackError> last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    // The cast above truncates, so with 1.9 s left this sees 1 and stops, while 2.5 s left is seen
    // as 2 and still allows an attempt.
    if (remaining < std::chrono::seconds(2)) {
      // Counts this candidate and those after it: stopping at index 3 of 5 adds 2.
      counts.pending += candidates.size() - i;
      break;
    }
    const auto& [key, reservation] = candidates[i];
    // Marked before any network or disk work, so an attempt cut short by the deadline or a crash
    // has still been noted.
    if (auto begun = outbox.begin_installation_attempt(key); !begun) co_return std::unexpected(begun.error());
    // The limit is computed afresh at full precision, so one slow candidate can use all the time
    // left but not more. The enrolment, outbox and reservation are passed as copies because later
    // candidates need them too.
    auto recovered = co_await within(recover_installation(executor, enrollment, outbox, reservation),
                                     deadline - std::chrono::steady_clock::now());
    if (!recovered) {
      counts.pending += candidates.size() - i;
      break;
    }
    if (*recovered) {
      // The reservation is cleared only once the receipt is in the outbox. In the opposite order,
      // a stop between the two steps would lose the installation's evidence.
      if (auto completed = outbox.complete_installation(key); !completed) co_return std::unexpected(completed.error());
      ++counts.completed;
      continue;
    }
    obs::warn(
        kTarget, "installation evidence not recovered",
        {{"host", std::string(veltranquist_models::feedback::as_str(host))}, {"error", recovered->error().message()}});
    // One candidate's failure does not stop the others; it stays reserved for a later pass.
    ++counts.pending;
    last = recovered->error();
  }
  obs::info(kTarget, "installation evidence recovery pass",
            {{"host", std::string(veltranquist_models::feedback::as_str(host))},
             obs::Field::number("completed", counts.completed),
             obs::Field::number("pending", counts.pending)});
  // If any attempt failed, the caller gets the last error and the counts appear only in the log
  // line above. A successful result can still have `pending` above 0, when the time ran out.
  if (last) co_return std::unexpected(*last);
  co_return counts;
}

}  // namespace veltranquist_bridge::feedback::sync
