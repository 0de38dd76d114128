#pragma once
// The per-day stable session id sent as "x-session-id" with token requests: the
// same text for one gateway, one set of credentials and one UTC day.
#include <chrono>
#include <string>
#include <string_view>

#include <veltranquist_bridge/auth/cache.hpp>
#include <veltranquist_bridge/config/config.hpp>
#include <veltranquist_identifiers/session.hpp>

namespace veltranquist_bridge::auth::session_identity {

// "sess_" and the version-5 UUID (OID namespace) of "{gateway}|{digest}|{YYYY-MM-DD}".
veltranquist_identifiers::SessionId stable_session_id_for(const cache::CredentialBinding& binding,
                                                          std::string_view utc_date);

// The UTC calendar date of `t` as "YYYY-MM-DD".
std::string utc_date(std::chrono::system_clock::time_point t);

// For today; a random id when the credential binding cannot be captured.
veltranquist_identifiers::SessionId stable_session_id(const config::Config& config);

}  // namespace veltranquist_bridge::auth::session_identity
