/*
 * Defines PluginId, a checked identifier; its default constructor still yields an empty text
 * without a check.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::plugin {

VQ_CHECKED_ID(PluginId, ::veltranquist_identifiers::check_trimmed_non_empty)

}  // namespace veltranquist_identifiers::plugin

namespace veltranquist_identifiers {
using plugin::PluginId;
}  // namespace veltranquist_identifiers
