/*
 * Defines separate checked types for MCP servers and tools; a JSON value that is not a string, or
 * fails the rule, is refused.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::mcp {

VQ_CHECKED_ID(McpServerId, ::veltranquist_identifiers::check_trimmed_non_empty)
VQ_CHECKED_ID(McpToolName, ::veltranquist_identifiers::check_trimmed_non_empty)

}  // namespace veltranquist_identifiers::mcp

namespace veltranquist_identifiers {
using mcp::McpServerId;
using mcp::McpToolName;
}  // namespace veltranquist_identifiers
