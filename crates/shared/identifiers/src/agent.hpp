#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers {
// Non-blank, and not one of the sentinels "unknown" or "unset".
[[nodiscard]] Check validate_agent_name(std::string_view text);
}  // namespace veltranquist_identifiers

namespace veltranquist_identifiers::agent {
[[nodiscard]] inline Check agent_name_rule(std::string_view t, std::string_view) { return validate_agent_name(t); }
VQ_CHECKED_ID(AgentName, agent_name_rule)
VQ_UNCHECKED_ID(AgentId)
}  // namespace veltranquist_identifiers::agent

namespace veltranquist_identifiers {
using agent::AgentId;
using agent::AgentName;
}  // namespace veltranquist_identifiers
