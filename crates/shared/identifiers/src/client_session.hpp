#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::client_session {
// 1 to 128 bytes, each printable ASCII other than space.
Check validate(std::string_view text);
inline Check client_session_rule(std::string_view t, std::string_view) { return validate(t); }
VQ_CHECKED_ID(ClientSessionId, client_session_rule)
}  // namespace veltranquist_identifiers::client_session

namespace veltranquist_identifiers {
using client_session::ClientSessionId;
}
