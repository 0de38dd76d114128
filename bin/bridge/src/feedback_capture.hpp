#pragma once
// Installation evidence of one host after a sync run wrote its files: the
// managed skill publications it carries are reserved in the outbox, read back
// against the gateway's plans, queued as receipts and delivered. Async code
// only.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <veltranquist_bridge/feedback/error.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/bridge/host.hpp>

namespace veltranquist_bridge::host_sync {
struct ApplyContext;
}

namespace veltranquist_bridge::feedback_capture {

struct CaptureOutcome {
  std::uint64_t completed = 0;
  std::uint64_t pending = 0;  // left unattempted by the time budget
  bool undelivered = false;   // the delivery after the recovery ran out of time

  // The sync summary's note, when something is still waiting.
  std::optional<std::string> pending_note() const;
};

runtime::Task<std::pair<veltranquist_models::bridge::host::HostKind, feedback::FeedbackResult<CaptureOutcome>>>
capture_host(veltranquist_models::bridge::host::HostKind host, const host_sync::ApplyContext& ctx);

}  // namespace veltranquist_bridge::feedback_capture
