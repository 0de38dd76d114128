/*
 * Defines three distinct checked identifier types under one shared rule, which runs in try_new and
 * again on every JSON read; a text that passes is stored as given.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::bridge {

VQ_CHECKED_ID(HookSessionId, ::veltranquist_identifiers::check_trimmed_non_empty)
VQ_CHECKED_ID(CommsMessageId, ::veltranquist_identifiers::check_trimmed_non_empty)
VQ_CHECKED_ID(McpSessionId, ::veltranquist_identifiers::check_trimmed_non_empty)

}  // namespace veltranquist_identifiers::bridge

namespace veltranquist_identifiers {
using bridge::CommsMessageId;
using bridge::HookSessionId;
using bridge::McpSessionId;
}  // namespace veltranquist_identifiers
