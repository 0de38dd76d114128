#pragma once
// The gateway's feedback endpoints, for tests: device self-enrolment and the
// confirmation of a device credential, installation plans, receipts and
// session bindings. Receipts and bindings are acknowledged and counted.
#include <vq_test_gateway/gateway.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace vq_test_gateway::bridge {

struct FeedbackSpec {
  std::string device_id = "device-1";
  std::string consumer_id = "user-1";
  std::string credential = "vqdevcred_test-credential";
  bool fully_verified = true;
};

struct FeedbackCounts {
  std::atomic<int> receipts{0};
  std::atomic<int> bindings{0};
};

// POST /v1/bridge/device and /api/v1/consumer-devices/enrollment answer the
// spec's device; POST /api/v1/consumer/receipts answers an acknowledgement
// with receipt id "receipt-{publication_id}"; POST
// /api/v1/consumer/session-bindings answers {}.
std::shared_ptr<FeedbackCounts> serve_feedback(Gateway& gw, const FeedbackSpec& spec = {});

// GET /api/v1/consumer/resources/{resource}/publications/{publication}/bundle
// answers the plan as given (JSON).
void serve_plan(Gateway& gw, const std::string& resource, const std::string& publication, std::string plan_json);

}  // namespace vq_test_gateway::bridge
