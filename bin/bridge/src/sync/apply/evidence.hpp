#pragma once
// Installation evidence for the hosts whose writers ran cleanly: each host's
// capture reads back what was installed and reports it through the feedback
// subsystem.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <veltranquist_bridge/host_sync.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_bridge/sync/sync.hpp>

namespace veltranquist_bridge::sync::apply::evidence {

struct CaptureOutcome {
  std::optional<std::string> pending_note;  // none when everything was delivered
};

struct FeedbackError {
  enum class Kind { Other, Readback, Contract };
  Kind kind = Kind::Other;
  std::string text;
};

using CaptureHost = std::function<runtime::Task<std::expected<CaptureOutcome, FeedbackError>>(
    HostKind, const host_sync::ApplyContext&)>;

// The feedback subsystem's capture of one host, in the terms of this step.
runtime::Task<std::expected<CaptureOutcome, FeedbackError>> installation_evidence(HostKind kind,
                                                                                  const host_sync::ApplyContext& ctx);

struct EvidenceResult {
  std::vector<HostWarning> warnings;
  std::vector<HostFailure> failures;
};

// Captures every kind at once and turns pending notes and errors into warnings
// (read-back failures and contract violations also into host failures), in the
// kinds' order.
runtime::Task<EvidenceResult> capture(std::vector<HostKind> kinds, const host_sync::ApplyContext& ctx,
                                      const CaptureHost& capture_host);

}  // namespace veltranquist_bridge::sync::apply::evidence
