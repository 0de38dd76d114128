#pragma once
// The served proxy's subscription to the gateway's event stream: messages
// for local agent sessions go into their inbox files, for the prompt hook to
// show, and document events go to the drive loop as drive signals. It
// reconnects with exponential back-off after failures and at once when the
// token cache is reset for a new runtime configuration.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include <veltranquist_bridge/config/runtime.hpp>
#include <veltranquist_bridge/gateway/errors.hpp>
#include <veltranquist_bridge/proxy/forward/error.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_identifiers/bridge.hpp>
#include <veltranquist_identifiers/session.hpp>
#include <veltranquist_json/raw.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::gateway::http {
class Client;
struct ClientOptions;
}  // namespace veltranquist_bridge::gateway::http
namespace veltranquist_bridge::proxy {
namespace token_cache {
class TokenCache;
}
namespace drive_signal {
class DriveSignals;
}
}  // namespace veltranquist_bridge::proxy

namespace veltranquist_bridge::proxy::comms {

inline constexpr std::string_view kEndpoint = "/v1/bridge/stream";
inline constexpr std::chrono::seconds kFirstBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{60};

struct AgUiEnvelope {
  std::optional<std::string> name;
  std::optional<boost::json::value> value;
};
VQ_JSON_RECORD(AgUiEnvelope, opt("name", &AgUiEnvelope::name), opt("value", &AgUiEnvelope::value))

struct CommsAnnouncement {
  veltranquist_identifiers::CommsMessageId message_id;
  std::optional<veltranquist_identifiers::SessionId> session_id;
  std::string from;
  std::string delivery_class;
  std::string preview;
};
VQ_JSON_RECORD(CommsAnnouncement, req("messageId", &CommsAnnouncement::message_id),
               opt("sessionId", &CommsAnnouncement::session_id).with_null(), req("from", &CommsAnnouncement::from),
               req("deliveryClass", &CommsAnnouncement::delivery_class), req("preview", &CommsAnnouncement::preview))

struct TokenFailed {
  forward::ForwardError error;
};
struct HttpFailed {
  gateway::http::HttpError error;
};
struct Unauthorized {};
struct StatusFailed {
  unsigned status = 0;
  std::shared_ptr<const gateway::GatewayRejection> rejection;
};
struct Oversized {
  std::size_t limit = 0;
};

struct CommsError {
  std::variant<TokenFailed, HttpFailed, Unauthorized, StatusFailed, Oversized> v;
  // "token: {}", "http: {}", "gateway rejected the comms subscription",
  // "gateway answered {}: {}", "event stream sent more than {} bytes without
  // an event end"
  std::string message() const;
};

// The next wait after a failure: double, at most 60 seconds.
std::chrono::seconds next_backoff(std::chrono::seconds current);

// Writes an announcement into its session's inbox. A failure is logged and
// the announcement dropped.
void deliver(const CommsAnnouncement& announcement);

// One data line of the stream; never fails.
void handle_frame(std::string_view data, const drive_signal::DriveSignals* signals);

struct LoopInputs {
  config::runtime::SharedRuntime runtime_config;
  std::shared_ptr<token_cache::TokenCache> token_cache;
  std::shared_ptr<const gateway::http::Client> client;  // the proxy's stream client
  std::shared_ptr<const drive_signal::DriveSignals> drive_signals;
  // The waits between connections; tests shorten them.
  std::function<runtime::Task<void>(std::chrono::seconds)> sleep;
  std::size_t max_pending = 1024 * 1024;
};

// The stream client's options: one connection and no time limit on the
// body, with keep-alive probes, so that a stream whose gateway vanished
// without closing it fails within about a minute and the loop reconnects.
gateway::http::ClientOptions stream_client_options();

// One connection, from the request to the end of the stream.
runtime::Task<std::expected<void, CommsError>> subscribe_once(const LoopInputs& in, std::string gateway_url);

// Runs until aborted.
runtime::Task<void> run_loop(LoopInputs in);

}  // namespace veltranquist_bridge::proxy::comms
