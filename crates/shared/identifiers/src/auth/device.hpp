/*
 * Defines DeviceId, whose try_new and JSON reader both refuse a text that check_non_empty rejects.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::auth::device {

VQ_CHECKED_ID(DeviceId, ::veltranquist_identifiers::check_non_empty)

}  // namespace veltranquist_identifiers::auth::device

namespace veltranquist_identifiers {
using auth::device::DeviceId;
}  // namespace veltranquist_identifiers
