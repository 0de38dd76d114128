#pragma once
// Body rewrites made before a request goes upstream.
#include <string>
#include <string_view>

#include <veltranquist_bridge/gateway/http/headers.hpp>

namespace veltranquist_bridge::proxy::forward::body {

// OpenCode sends its session in "x-opencode-session"; on its chat-completions
// requests the session goes into metadata.user_id instead, in place. Any body
// this does not apply to is left byte for byte.
void stamp_opencode_session(std::string& body, const gateway::http::Headers& headers, std::string_view path);

}  // namespace veltranquist_bridge::proxy::forward::body
