/*
 * Defines the tenant id as a checked id text and lifts it into the parent namespace.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::tenant {

VQ_CHECKED_ID(TenantId, ::veltranquist_identifiers::check_trimmed_non_empty)

}  // namespace veltranquist_identifiers::tenant

namespace veltranquist_identifiers {
using tenant::TenantId;
}  // namespace veltranquist_identifiers
