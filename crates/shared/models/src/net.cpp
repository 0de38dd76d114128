/*
 * Picks a body limit by exact, case-sensitive match of the path against a short list of model
 * routes.
 */
#include <veltranquist_models/net.hpp>

#include <array>

namespace veltranquist_models::net {

namespace {
constexpr std::array<std::string_view, 4> kModelRoutes = {"/v1/messages", "/v1/messages/count_tokens",
                                                          "/v1/chat/completions", "/v1/responses"};
}

std::uint64_t gateway_request_body_limit(std::string_view path) {
  // Without a "?", find yields npos and substr keeps the whole path.
  path = path.substr(0, path.find('?'));
  for (auto route : kModelRoutes)
    if (path == route) return kModelRouteBodyLimit;
  return kDefaultBodyLimit;
}

}  // namespace veltranquist_models::net
