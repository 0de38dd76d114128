// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/apply/evidence.hpp>

#include <veltranquist_bridge/feedback_capture.hpp>
#include <veltranquist_bridge/runtime/async.hpp>
#include <veltranquist_bridge/runtime/join_set.hpp>

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>

namespace veltranquist_bridge::sync::apply::evidence {

runtime::Task<std::expected<CaptureOutcome, FeedbackError>> installation_evidence(HostKind kind,
                                                                                  const host_sync::ApplyContext& ctx) {
  // The host handed back is dropped, since the caller already knows which kind it asked for.
  auto [host, result] = co_await feedback_capture::capture_host(kind, ctx);
  (void)host;
  if (result) co_return CaptureOutcome{result->pending_note()};
  const auto& e = result.error();
  // Other is the default, and just two error types are singled out, because capture turns only
  // those into host failures. A further error type would stay a warning until it is mapped here.
  FeedbackError out{FeedbackError::Kind::Other, e.message()};
  if (e.is<feedback::FeedbackError::Readback>()) out.kind = FeedbackError::Kind::Readback;
  if (e.is<feedback::FeedbackError::Contract>()) out.kind = FeedbackError::Kind::Contract;
  co_return std::unexpected(std::move(out));
}

// Both references must outlive the whole run, as the spawned captures use them. An empty list of
// kinds gives an empty result.
runtime::Task<EvidenceResult> capture(std::vector<HostKind> kinds, const host_sync::ApplyContext& ctx,
                                      const CaptureHost& capture_host) {
  // Every host at once: each capture may wait out its own delivery budget,
  // and the run holds the sync and install locks meanwhile. Results are read
  // in the kinds' order.
  using Captured = std::expected<CaptureOutcome, FeedbackError>;
  using Slots = std::vector<std::optional<Captured>>;
  // Sized once and never grown, so each task can write its own element while others run. A slot
  // that stays empty marks a capture that did not finish.
  auto slots = std::make_shared<Slots>(kinds.size());
  {
    runtime::JoinSet<void> captures(co_await boost::asio::this_coro::executor);
    // The lambda captures nothing and takes all it needs as parameters: those live in the
    // coroutine frame, whereas captures would die with the temporary lambda object.
    for (std::size_t i = 0; i < kinds.size(); ++i)
      captures.spawn([](const CaptureHost& capture_host, HostKind kind, const host_sync::ApplyContext& ctx,
                        std::shared_ptr<Slots> slots, std::size_t i) -> runtime::Task<void> {
        (*slots)[i] = co_await capture_host(kind, ctx);
      }(capture_host, kinds[i], ctx, slots, i));
    // Waits until no capture is left. The outcomes are not looked at here; a task that ended by an
    // exception shows up below as an empty slot.
    while (co_await captures.join_next()) {
    }
  }
  EvidenceResult out;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const HostKind kind = kinds[i];
    Captured result =
        (*slots)[i]
            ? std::move(*(*slots)[i])
            : Captured(std::unexpected(FeedbackError{FeedbackError::Kind::Other, "the capture did not complete"}));
    if (result) {
      // A success without a note adds nothing to the result.
      if (result->pending_note)
        out.warnings.push_back(HostWarning::raise(HostWarningKind::EvidenceUnacknowledged, kind,
                                                  "Installation evidence pending: " + *result->pending_note));
      continue;
    }
    const auto& e = result.error();
    out.warnings.push_back(HostWarning::raise(HostWarningKind::EvidenceUnacknowledged, kind,
                                              "Installation evidence unacknowledged: " + e.text));
    // A Readback or Contract error therefore appears twice, as a warning and as a failure, while
    // Other, including an unfinished capture, gives the warning alone.
    if (e.kind != FeedbackError::Kind::Other)
      out.failures.push_back(
          HostFailure{kind, "installation-evidence", "verify installed skill evidence: " + e.text, false});
  }
  co_return out;
}

}  // namespace veltranquist_bridge::sync::apply::evidence
