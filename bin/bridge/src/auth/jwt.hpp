#pragma once
// Who a gateway bearer belongs to, read from its claims without checking the
// signature. Only for display and cache keys: the gateway checks the token itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <veltranquist_identifiers/tenant.hpp>
#include <veltranquist_identifiers/user.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::auth::jwt {

struct JwtIdentity {
  std::optional<std::string> email;
  std::optional<veltranquist_identifiers::UserId> sub;
  std::optional<veltranquist_identifiers::TenantId> tenant_id;
  std::optional<std::uint64_t> exp;

  // "email (sub)", the email, the user id, or nothing.
  std::optional<std::string> display_label() const;
};
VQ_JSON_RECORD(JwtIdentity, opt("email", &JwtIdentity::email), opt("sub", &JwtIdentity::sub),
               opt("tenant_id", &JwtIdentity::tenant_id), opt("exp", &JwtIdentity::exp))

// The claims of the token's payload segment; nothing when the token has no
// payload segment or it is not an unpadded URL-safe Base64 JSON object of the
// expected claim types.
std::optional<JwtIdentity> decode_unverified(std::string_view token);

}  // namespace veltranquist_bridge::auth::jwt
