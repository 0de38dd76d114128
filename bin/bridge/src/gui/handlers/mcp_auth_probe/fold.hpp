#pragma once
// How new MCP authentication results fold into the stored ones, and what the
// panel makes of them: pure functions, apart from the probe that finds them.
#include <string>
#include <vector>

#include <veltranquist_bridge/proxy/mcp_probe/types.hpp>
#include <veltranquist_bridge/verdict.hpp>

namespace veltranquist_bridge::gui::handlers::mcp_auth_probe {

using proxy::mcp_probe::McpServerAuth;

// A new list of results replaces the stored one whole, except that an
// inconclusive new result gives way to the first conclusive stored result
// of the same server.
std::vector<McpServerAuth> fold_results(const std::vector<McpServerAuth>& stored, std::vector<McpServerAuth> fresh);
// One new result: dropped when inconclusive and a conclusive one of the same
// server is stored; otherwise it replaces that server's first result or is appended.
std::vector<McpServerAuth> fold_one(std::vector<McpServerAuth> stored, McpServerAuth fresh);

// Ids of the stored results that are gateway-unauthorized or not-registered, in order.
std::vector<std::string> cannot_authenticate(const std::vector<McpServerAuth>& stored);

// The most severe tone of the stored results; without any, probing while a
// probe runs and warn otherwise.
verdict::Tone panel_tone(const std::vector<McpServerAuth>& stored, bool probing);

}  // namespace veltranquist_bridge::gui::handlers::mcp_auth_probe
