// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/apply/evidence.hpp>

#include <veltranquist_bridge/feedback_capture.hpp>
#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::sync::apply::evidence {

runtime::Task<std::expected<CaptureOutcome, FeedbackError>> installation_evidence(HostKind kind,
                                                                                  const host_sync::ApplyContext& ctx) {
  auto [host, result] = co_await feedback_capture::capture_host(kind, ctx);
  (void)host;
  if (result) co_return CaptureOutcome{result->pending_note()};
  const auto& e = result.error();
  FeedbackError out{FeedbackError::Kind::Other, e.message()};
  if (e.is<feedback::FeedbackError::Readback>()) out.kind = FeedbackError::Kind::Readback;
  if (e.is<feedback::FeedbackError::Contract>()) out.kind = FeedbackError::Kind::Contract;
  co_return std::unexpected(std::move(out));
}

runtime::Task<EvidenceResult> capture(std::vector<HostKind> kinds, const host_sync::ApplyContext& ctx,
                                      const CaptureHost& capture_host) {
  EvidenceResult out;
  for (HostKind kind : kinds) {
    auto result = co_await capture_host(kind, ctx);
    if (result) {
      if (result->pending_note)
        out.warnings.push_back(HostWarning::raise(HostWarningKind::EvidenceUnacknowledged, kind,
                                                  "Installation evidence pending: " + *result->pending_note));
      continue;
    }
    const auto& e = result.error();
    out.warnings.push_back(HostWarning::raise(HostWarningKind::EvidenceUnacknowledged, kind,
                                              "Installation evidence unacknowledged: " + e.text));
    if (e.kind != FeedbackError::Kind::Other)
      out.failures.push_back(
          HostFailure{kind, "installation-evidence", "verify installed skill evidence: " + e.text, false});
  }
  co_return out;
}

}  // namespace veltranquist_bridge::sync::apply::evidence
