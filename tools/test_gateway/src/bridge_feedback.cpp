/*
 * Answers device enrolment, receipts and session bindings, and counts the last two. serve_feedback
 * shares one FeedbackCounts between its handlers and the caller, so the counts stay valid as long
 * as either holds them. serve_plan separately registers a publication's bundle as a fixed reply.
 */
#include <vq_test_gateway/bridge_feedback.hpp>

#include <boost/json.hpp>

namespace vq_test_gateway::bridge {

std::shared_ptr<FeedbackCounts> serve_feedback(Gateway& gw, const FeedbackSpec& spec) {
  auto counts = std::make_shared<FeedbackCounts>();
  boost::json::object device{
      {"device_id", spec.device_id}, {"consumer_id", spec.consumer_id}, {"credential", spec.credential}};
  gw.on("POST", "/v1/bridge/device", Reply::text(200, boost::json::serialize(device), "application/json"));
  boost::json::object confirmed{{"device_id", spec.device_id}, {"consumer_id", spec.consumer_id}};
  gw.on("POST", "/api/v1/consumer-devices/enrollment",
        Reply::text(200, boost::json::serialize(confirmed), "application/json"));
  // Copied out so that the handler does not refer to spec after this function has returned.
  const bool verified = spec.fully_verified;
  gw.handle("POST", "/api/v1/consumer/receipts", [counts, verified](const CapturedRequest& r) {
    // Counted before the body is looked at, so a malformed receipt counts too.
    counts->receipts.fetch_add(1);
    std::string publication = "unknown";
    boost::system::error_code ec;
    // With the error_code overload bad JSON does not throw. A body with "publication_id":"p7" is
    // acknowledged as receipt-p7; invalid JSON, a non-object or a non-string id gives
    // receipt-unknown.
    auto body = boost::json::parse(r.body, ec);
    if (!ec && body.is_object())
      if (const auto* p = body.get_object().if_contains("publication_id"); p && p->is_string())
        publication = std::string(p->get_string());
    boost::json::object ack{{"receipt_id", "receipt-" + publication},
                            {"acknowledgement", "accepted"},
                            {"acknowledged_at", "2026-01-01T00:00:00Z"},
                            {"fully_verified", verified}};
    return Reply::text(200, boost::json::serialize(ack), "application/json");
  });
  gw.handle("POST", "/api/v1/consumer/session-bindings", [counts](const CapturedRequest&) {
    counts->bindings.fetch_add(1);
    return Reply::text(200, "{}", "application/json");
  });
  return counts;
}

void serve_plan(Gateway& gw, const std::string& resource, const std::string& publication, std::string plan_json) {
  // Both names go into the path unescaped; the gateway also finds the route when a client
  // percent-encodes them.
  gw.on("GET", "/api/v1/consumer/resources/" + resource + "/publications/" + publication + "/bundle",
        Reply::text(200, std::move(plan_json), "application/json"));
}

}  // namespace vq_test_gateway::bridge
