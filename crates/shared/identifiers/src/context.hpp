/*
 * Defines ContextId, a checked identifier that must be a UUID text.
 */
#pragma once
#include <veltranquist_identifiers/macros.hpp>

namespace veltranquist_identifiers::context {
[[nodiscard]] inline Check context_id_rule(std::string_view t, std::string_view name) {
  // validate_uuid takes the type name first, the reverse of a rule's order.
  return macros::validate_uuid(name, t);
}
VQ_CHECKED_ID(ContextId, context_id_rule)
}  // namespace veltranquist_identifiers::context

namespace veltranquist_identifiers {
using context::ContextId;
}
