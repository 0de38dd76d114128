#pragma once
// Moving feedback from the outbox to the gateway, and recovering reserved
// installations: fetching the gateway's plan, writing and reading the files
// back, and queueing the receipt. Async code only.
#include <chrono>
#include <cstdint>
#include <string>

#include <veltranquist_bridge/feedback/outbox.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_models/bridge/manifest.hpp>

namespace veltranquist_bridge::feedback::sync {

using outbox::EvaluatorClient;
using outbox::UtcDateTime;

inline constexpr std::size_t kMaxDueEntries = 64;
inline constexpr std::size_t kMaxCandidates = 16;
inline constexpr std::chrono::seconds kDeliveryBudget{10};
inline constexpr std::chrono::seconds kRecoveryBudget{30};

// Sends every due receipt and every due session binding of the outbox, at most
// 64 entries per call, recording each outcome in its own transaction. The last
// failure met, or success.
runtime::Task<FeedbackResult<>> deliver(gateway::http::Executor executor, Outbox outbox, Enrollment enrollment);

// deliver() within its 10 seconds; none when they ran out.
runtime::Task<std::optional<FeedbackResult<>>> deliver_within_budget(gateway::http::Executor executor, Outbox outbox,
                                                                     Enrollment enrollment);

// The stored enrolment of `gateway_url`'s outbox in `root`, delivered within 10 s.
runtime::Task<FeedbackResult<>> deliver_pending_in(gateway::http::Executor executor, std::filesystem::path root,
                                                   std::string gateway_url);
// The same in this user's feedback folder.
runtime::Task<FeedbackResult<>> deliver_pending(gateway::http::Executor executor, std::string gateway_url);

// True while the manifest still installs this reservation's publication on its host.
bool current_installation(const veltranquist_models::bridge::manifest::SignedManifest& manifest,
                          const PendingInstallation& reservation);

// Fetches the plan, writes and reads back every recorded folder, queues the receipt.
runtime::Task<FeedbackResult<>> recover_installation(gateway::http::Executor executor, Enrollment enrollment,
                                                     Outbox outbox, PendingInstallation reservation);

struct RecoveryCounts {
  std::uint64_t completed = 0;
  std::uint64_t pending = 0;
};
// Recovers this host's due reservations within 30 seconds, at most 16 of them.
runtime::Task<FeedbackResult<RecoveryCounts>> recover_pending(
    gateway::http::Executor executor, Outbox outbox, Enrollment enrollment,
    const veltranquist_models::bridge::manifest::SignedManifest& manifest, EvaluatorClient host);

}  // namespace veltranquist_bridge::feedback::sync
