/*
 * Turns a bearer's claims into the identity shown on screen; since no signature is checked, the
 * result must not decide access.
 */
#include <veltranquist_bridge/gui/state/jwt.hpp>

#include <veltranquist_bridge/activity.hpp>
#include <veltranquist_bridge/auth/jwt.hpp>

namespace veltranquist_bridge::gui::state::jwt {

std::optional<VerifiedIdentity> decode_jwt_identity_unverified(std::string_view token, std::uint64_t now_unix) {
  auto claims = auth::jwt::decode_unverified(token);
  if (!claims) return std::nullopt;
  VerifiedIdentity out;
  out.email = claims->email;
  if (claims->sub) out.user_id = claims->sub->as_str();
  if (claims->tenant_id) out.tenant_id = claims->tenant_id->as_str();
  // The expiry is copied without being compared with now_unix; a missing subject or tenant above
  // simply leaves its field empty.
  out.exp_unix = claims->exp;
  out.verified_at_unix = now_unix;
  return out;
}

std::optional<VerifiedIdentity> decode_jwt_identity_unverified(std::string_view token) {
  return decode_jwt_identity_unverified(token, activity::now_unix());
}

}  // namespace veltranquist_bridge::gui::state::jwt
