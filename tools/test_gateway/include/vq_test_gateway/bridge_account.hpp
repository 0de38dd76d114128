#pragma once
// The signed-in account's endpoints a bridge reads besides its manifest, for the
// demo and tests: health, the identity under both of its paths, the bridge
// profile with one model and its usage, and the device endpoints of feedback.
#include <vq_test_gateway/gateway.hpp>

#include <string>

namespace vq_test_gateway::bridge {

struct AccountSpec {
  std::string user_id = "demo";
  std::string email = "dev@quenvar.example";
  std::string display_name = "Demo User";
  std::string model = "claude-sonnet-4-5";
};

// GET /health, GET /v1/bridge/whoami and /api/public/bridge/whoami, GET
// /v1/bridge/profile (the gateway's own origin as the inference base URL) and
// /v1/bridge/profile/usage, and serve_feedback() for that user.
void serve_account(Gateway& gw, const AccountSpec& spec = {});

}  // namespace vq_test_gateway::bridge
