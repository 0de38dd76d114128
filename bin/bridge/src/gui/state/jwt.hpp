#pragma once
// Who a bearer names, read for display only: the signature is not checked.
#include <cstdint>
#include <optional>
#include <string_view>

#include <veltranquist_bridge/wire/status.hpp>

namespace veltranquist_bridge::gui::state::jwt {

using wire::status::VerifiedIdentity;

// The claims of the token, stamped as read at `now_unix`; none when the token
// carries no readable claims.
std::optional<VerifiedIdentity> decode_jwt_identity_unverified(std::string_view token, std::uint64_t now_unix);
std::optional<VerifiedIdentity> decode_jwt_identity_unverified(std::string_view token);

}  // namespace veltranquist_bridge::gui::state::jwt
