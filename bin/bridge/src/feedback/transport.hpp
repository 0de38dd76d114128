#pragma once
// The feedback requests: each goes to the enrolment's gateway origin with the
// device credential as bearer, on a client built for it (no redirects followed,
// connect within 5 s, the whole exchange within 20 s), and reads its answer up
// to a fixed cap. Errors never carry the request URL or the credential. Async
// code only: this header pulls in Asio through the HTTPS client.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_bridge/feedback/credentials.hpp>
#include <veltranquist_bridge/feedback/error.hpp>
#include <veltranquist_bridge/gateway/http/client.hpp>
#include <veltranquist_bridge/runtime/task.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::feedback::transport {

inline constexpr std::string_view kEnrollmentPath = "/api/v1/consumer-devices/enrollment";
inline constexpr std::string_view kReceiptsPath = "/api/v1/consumer/receipts";
inline constexpr std::string_view kSessionBindingsPath = "/api/v1/consumer/session-bindings";
inline constexpr std::size_t kEnrollmentAnswerLimit = 4096;
inline constexpr std::size_t kPlanAnswerLimit = 67'108'864;
inline constexpr std::size_t kReceiptAnswerLimit = 1'048'576;

struct EnrollmentResponse {
  std::string device_id;
  std::string consumer_id;
  friend bool operator==(const EnrollmentResponse&, const EnrollmentResponse&) = default;
};
VQ_JSON_RECORD(EnrollmentResponse, req("device_id", &EnrollmentResponse::device_id),
               req("consumer_id", &EnrollmentResponse::consumer_id))

// A client for one feedback request.
[[nodiscard]] FeedbackResult<gateway::http::Client> client(gateway::http::Executor executor);

// One feedback request: `path_and_query` under the origin, the credential as
// bearer, an optional JSON body; the answer's body, read up to `limit` bytes.
runtime::Task<FeedbackResult<std::string>> exchange(gateway::http::Executor executor, GatewayOrigin origin,
                                                    std::string credential, gateway::http::Method method,
                                                    std::string path_and_query, std::optional<std::string> json_body,
                                                    std::size_t limit);

// Asks the gateway which device and consumer an administrator-issued device
// credential belongs to.
runtime::Task<FeedbackResult<EnrollmentResponse>> enroll(gateway::http::Executor executor, std::string gateway_url,
                                                         std::string credential);

}  // namespace veltranquist_bridge::feedback::transport
