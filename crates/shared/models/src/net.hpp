#pragma once
#include <cstdint>
#include <string_view>

namespace veltranquist_models::net {

inline constexpr std::uint64_t kModelRouteBodyLimit = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kDefaultBodyLimit = 8ull * 1024 * 1024;

// The largest request body the local proxy forwards for a request target. Model
// routes carry whole conversations and get 32 MiB; everything else 8 MiB. The
// query is not part of the route ("/v1/messages?beta=true" is a model route),
// but any other suffix, a trailing "/" included, is.
std::uint64_t gateway_request_body_limit(std::string_view path);

}  // namespace veltranquist_models::net
