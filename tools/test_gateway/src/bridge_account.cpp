/*
 * Registers the fixed replies that a signed-in account sees: a health check, the identity, the
 * inference profile and its usage figures. The JSON is built once from the AccountSpec when
 * serve_account runs, so later changes to the spec do not reach these replies. The feedback routes
 * come last, with the account's user id as their consumer id.
 */
#include <vq_test_gateway/bridge_account.hpp>

#include <vq_test_gateway/bridge_feedback.hpp>

#include <boost/json.hpp>

namespace vq_test_gateway::bridge {

namespace {

Reply json_reply(const boost::json::value& body) {
  return Reply::text(200, boost::json::serialize(body), "application/json");
}

boost::json::object window(std::int64_t requests, std::int64_t tokens, std::int64_t cost) {
  return {{"requests", requests}, {"tokens", tokens}, {"cost_microdollars", cost}};
}

}  // namespace

void serve_account(Gateway& gw, const AccountSpec& spec) {
  gw.on("GET", "/health", json_reply(boost::json::object{{"status", "ok"}}));
  const boost::json::object whoami{{"user_id", spec.user_id},
                                   {"tenant_id", spec.user_id},
                                   {"email", spec.email},
                                   {"display_name", spec.display_name},
                                   {"roles", boost::json::array{"member"}}};
  gw.on("GET", "/v1/bridge/whoami", json_reply(whoami));
  gw.on("GET", "/api/public/bridge/whoami", json_reply(whoami));
  // The Gateway constructor has already bound its port, so origin() gives the final address here.
  const boost::json::object profile{{"inference_gateway_base_url", gw.origin()},
                                    {"auth_scheme", "bearer"},
                                    {"models", boost::json::array{spec.model}},
                                    {"default_model", spec.model},
                                    {"organization_uuid", nullptr}};
  gw.on("GET", "/v1/bridge/profile", json_reply(profile));
  // The d30 window, the top_models row and total_ai_requests describe the same traffic (64
  // requests, 30500 tokens, 118000 microdollars), which is why token_share is 1.0; change them
  // together.
  const boost::json::object usage{
      {"d1", window(3, 1200, 4500)},
      {"d7", window(21, 9800, 36000)},
      {"d30", window(64, 30500, 118000)},
      {"top_models", boost::json::array{boost::json::object{{"model", spec.model},
                                                            {"requests", 64},
                                                            {"tokens", 30500},
                                                            {"cost_microdollars", 118000},
                                                            {"token_share", 1.0}}}},
      {"conversations", boost::json::object{{"total_conversations", 5}, {"total_ai_requests", 64}}}};
  gw.on("GET", "/v1/bridge/profile/usage", json_reply(usage));
  // The returned counters are dropped; a caller that wants them calls serve_feedback itself, which
  // replaces these routes.
  serve_feedback(gw, FeedbackSpec{.consumer_id = spec.user_id});
}

}  // namespace vq_test_gateway::bridge
