/*
 * Defines HookId, a checked identifier whose rule runs in try_new and on JSON reads.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::hook {

VQ_CHECKED_ID(HookId, ::veltranquist_identifiers::check_trimmed_non_empty)

}  // namespace veltranquist_identifiers::hook

namespace veltranquist_identifiers {
using hook::HookId;
}  // namespace veltranquist_identifiers
