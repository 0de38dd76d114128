#pragma once
// OpenCode names its sessions with free text; the bridge turns such a name
// into a UUID in one fixed namespace, so that the proxy (which stamps the
// session into forwarded requests) and the OpenCode integration (whose plugin
// script derives the same id) agree on it.
#include <optional>
#include <string_view>

#include <veltranquist_identifiers/uuid.hpp>

namespace veltranquist_bridge::feedback::opencode_session {

// 7c1f5b6e-3a2d-4e8f-9b0c-2d6a1e4f8c73
const veltranquist_identifiers::Uuid& session_namespace();

// The UUID when the text already is one in canonical form (36 characters,
// lower-case, hyphenated); none otherwise.
std::optional<veltranquist_identifiers::Uuid> canonical_session_uuid(std::string_view text);

// The version-5 UUID of the text's bytes in the session namespace.
veltranquist_identifiers::Uuid session_uuid(std::string_view text);

// The text itself when canonical, else its name-based UUID.
veltranquist_identifiers::Uuid session_uuid_for_header(std::string_view text);

}  // namespace veltranquist_bridge::feedback::opencode_session
