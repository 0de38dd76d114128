/*
 * Checks which request paths get the larger body limit: the part before the question mark must
 * equal a listed route exactly, so a trailing slash, an extra letter or a capital drops the path
 * to the smaller limit.
 */
#include <gtest/gtest.h>

#include <veltranquist_models/net.hpp>

using veltranquist_models::net::gateway_request_body_limit;

TEST(GatewayRequestBodyLimit, ModelRoutesOnly) {
  // 32 MiB and 8 MiB: 32 and 8 times 1,048,576 bytes.
  constexpr std::uint64_t big = 33'554'432, small = 8'388'608;
  struct Case {
    std::string path;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"/v1/messages", big},
      {"/v1/messages/count_tokens", big},
      {"/v1/chat/completions", big},
      {"/v1/responses", big},
      // The query is not part of the route.
      {"/v1/messages?beta=true", big},
      {"/v1/responses?", big},
      {"/v1/messages/", small},
      {"/v1/messages/?beta=true", small},
      {"/v1/messagesx", small},
      {"/v1/models", small},
      {"/V1/messages", small},
      {"/mcp/github", small},
      {"?/v1/messages", small},
      {"", small},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway_request_body_limit(c.path), c.limit) << c.path;
}
