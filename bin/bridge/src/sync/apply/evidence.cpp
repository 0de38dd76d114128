// g++ 12 misreads Asio's coroutine frame allocator in coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <veltranquist_bridge/sync/apply/evidence.hpp>

#include <veltranquist_bridge/runtime/async.hpp>

namespace veltranquist_bridge::sync::apply::evidence {

runtime::Task<std::expected<CaptureOutcome, FeedbackError>> nothing_pending(HostKind, const host_sync::ApplyContext&) {
  co_return CaptureOutcome{};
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
      out.failures.push_back(HostFailure{kind, "installation-evidence", "verify installed skill evidence: " + e.text, false});
  }
  co_return out;
}

}  // namespace veltranquist_bridge::sync::apply::evidence
