#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers {
// Non-empty, no whitespace or control characters, and not the retired "unset".
[[nodiscard]] Check validate_user_id(std::string_view text);
}  // namespace veltranquist_identifiers

namespace veltranquist_identifiers::user {
[[nodiscard]] inline Check user_id_rule(std::string_view t, std::string_view) { return validate_user_id(t); }
VQ_CHECKED_ID(UserId, user_id_rule)
}  // namespace veltranquist_identifiers::user

namespace veltranquist_identifiers {
using user::UserId;
}
