#pragma once
// Agent sessions seen by the local proxy: the session id an agent's request
// carries in its own terms, and the in-memory ledger of the sessions seen,
// which the heartbeat flushes into the outbox.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <veltranquist_bridge/feedback/error.hpp>
#include <veltranquist_bridge/gateway/http/headers.hpp>
#include <veltranquist_identifiers/managed.hpp>
#include <veltranquist_json/document.hpp>
#include <veltranquist_models/bridge/host.hpp>
#include <veltranquist_models/feedback.hpp>

namespace veltranquist_bridge::feedback::sessions {

using veltranquist_identifiers::NativeSessionId;
using veltranquist_models::feedback::EvaluatorClient;

inline constexpr std::size_t kMaxLedgerPairs = 1024;

struct NativeSession {
  NativeSessionId id;
  EvaluatorClient client = EvaluatorClient::ClaudeCode;
  friend bool operator==(const NativeSession&, const NativeSession&) = default;
};

// The session of a forwarded request, when its agent and its id can be told;
// never fails.
// `parsed` is the body already parsed, when the caller has it.
std::optional<NativeSession> native_session(std::optional<veltranquist_models::bridge::host::HostKind> host,
                                            const gateway::http::Headers& headers, std::string_view body,
                                            const veltranquist_json::Document* parsed = nullptr);

class NativeSessionLedger {
 public:
  // Records the request's session; OutboxFull when 1,024 are waiting.
  [[nodiscard]] FeedbackResult<> observe(std::optional<veltranquist_models::bridge::host::HostKind> host,
                                         const gateway::http::Headers& headers, std::string_view body,
                                         const veltranquist_json::Document* parsed = nullptr);
  // Queues every recorded session into the enrolment's outbox; whatever could
  // not be queued stays for the next flush. The last failure, or success.
  [[nodiscard]] FeedbackResult<> flush(std::string_view gateway_url);
  [[nodiscard]] FeedbackResult<> flush_in(const std::filesystem::path& root, std::string_view gateway_url);

  std::size_t size() const;

 private:
  using Pair = std::pair<EvaluatorClient, NativeSessionId>;
  mutable std::mutex mutex_;
  std::set<Pair> pairs_;
};

}  // namespace veltranquist_bridge::feedback::sessions
