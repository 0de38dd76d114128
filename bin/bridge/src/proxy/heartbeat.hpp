#pragma once
// The served proxy's liveness report: every period it flushes the feedback
// the proxy collected and, while the user is signed in, posts its usage
// counters to the gateway, whose answer says whether this bridge version is
// still supported. An unsupported answer asks the update gate to stage a
// newer release for the next launch.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <veltranquist_bridge/config/runtime.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::runtime {
class Runtime;
template <class T>
class JoinSet;
}  // namespace veltranquist_bridge::runtime
namespace veltranquist_bridge::gateway::http {
class Client;
}
namespace veltranquist_bridge::update::automatic {
class UpdateGate;
}

namespace veltranquist_bridge::proxy {
struct ProxyStats;
namespace token_cache {
class TokenCache;
}
namespace session {
class SessionContext;
}
}  // namespace veltranquist_bridge::proxy

namespace veltranquist_bridge::feedback::sessions {
class NativeSessionLedger;
}

namespace veltranquist_bridge::proxy::heartbeat {

inline constexpr std::string_view kEndpoint = "/v1/bridge/heartbeat";
inline constexpr std::chrono::seconds kPeriod{30};

struct HeartbeatPayload {
  std::string session_id;
  std::string bridge_version;
  std::string os;
  std::string hostname;
  std::optional<std::string> last_activity_at;
  std::int64_t forwarded_total = 0;
  std::int64_t tokens_in_total = 0;
  std::int64_t tokens_out_total = 0;
};
VQ_JSON_RECORD(HeartbeatPayload, req("session_id", &HeartbeatPayload::session_id),
               req("bridge_version", &HeartbeatPayload::bridge_version), req("os", &HeartbeatPayload::os),
               req("hostname", &HeartbeatPayload::hostname),
               opt("last_activity_at", &HeartbeatPayload::last_activity_at).with_null(),
               req("forwarded_total", &HeartbeatPayload::forwarded_total),
               req("tokens_in_total", &HeartbeatPayload::tokens_in_total),
               req("tokens_out_total", &HeartbeatPayload::tokens_out_total))

struct HeartbeatResponse {
  std::string min_bridge_version;
  bool compatible = true;
};
VQ_JSON_RECORD(HeartbeatResponse, req("min_bridge_version", &HeartbeatResponse::min_bridge_version),
               req("compatible", &HeartbeatResponse::compatible))

struct TokenFailed {
  forward::ForwardError error;
};
struct NetworkFailed {
  gateway::http::HttpError error;
};
struct Rejected {
  unsigned status = 0;
  std::shared_ptr<const gateway::GatewayRejection> rejection;
};

struct HeartbeatError {
  std::variant<TokenFailed, NetworkFailed, Rejected> v;
  // The ForwardError's text; "network: {}"; "upstream rejected heartbeat: status {}: {}".
  std::string message() const;
};

// What the feedback subsystem does on every tick. Its own errors tell "device
// enrollment is required" apart, which is not worth a warning.
struct FeedbackError {
  bool enrollment_required = false;
  std::string text;
};
using FeedbackResult = std::expected<void, FeedbackError>;
struct Feedback {
  // Blocking: queues the agent sessions the proxy observed for the gateway.
  std::function<FeedbackResult(const std::string& gateway_url)> flush_sessions;
  // Delivers pending receipts and session bindings.
  std::function<runtime::Task<FeedbackResult>(std::string gateway_url)> deliver_pending;
};
// The feedback subsystem's steps: the ledger's sessions into the outbox (none:
// nothing to flush), then the delivery of the enrolment's outbox.
Feedback installation_feedback(std::shared_ptr<feedback::sessions::NativeSessionLedger> ledger);

// Counters are unsigned; the wire takes signed 64-bit, clamped.
std::int64_t clamp_counter(std::uint64_t value);
std::string hostname_or_unknown();
HeartbeatPayload build_payload(const session::SessionContext& session, const ProxyStats& stats);

// Logs a failed feedback step as WARN `text` with the error, unless it only
// says that the device is not enrolled.
void report_feedback(const FeedbackResult& result, std::string_view text);

struct LoopInputs {
  std::shared_ptr<runtime::Runtime> runtime;  // its blocking pool runs the ledger flush
  config::runtime::SharedRuntime runtime_config;
  std::shared_ptr<token_cache::TokenCache> token_cache;
  std::shared_ptr<session::SessionContext> session;
  std::shared_ptr<ProxyStats> stats;
  std::shared_ptr<const gateway::http::Client> client;  // the proxy's upstream client
  std::shared_ptr<update::automatic::UpdateGate> update_gate;
  Feedback feedback = installation_feedback(nullptr);
  std::chrono::milliseconds period{kPeriod};
};

// Runs until aborted; the first report goes out one period after start.
runtime::Task<void> run_loop(LoopInputs in);

// One report. `staging` takes the staging task of an unsupported answer.
runtime::Task<std::expected<void, HeartbeatError>> send_one(const LoopInputs& in, runtime::JoinSet<void>& staging);

// Feedback steps of one tick, for the gateway URL of the tick.
runtime::Task<void> flush_feedback(const LoopInputs& in, const std::string& gateway_url);

// Asks the gate for a permit and stages the release it offers.
runtime::Task<void> stage_required_release(std::shared_ptr<update::automatic::UpdateGate> gate, std::string gateway_url,
                                           std::string bearer, std::shared_ptr<const gateway::http::Client> client);

}  // namespace veltranquist_bridge::proxy::heartbeat
