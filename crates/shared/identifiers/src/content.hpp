/*
 * Defines the skill identifiers as two separate types, so an id cannot be passed where a name is
 * expected.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::content {

VQ_CHECKED_ID(SkillId, ::veltranquist_identifiers::check_trimmed_non_empty)
VQ_CHECKED_ID(SkillName, ::veltranquist_identifiers::check_trimmed_non_empty)

}  // namespace veltranquist_identifiers::content

namespace veltranquist_identifiers {
using content::SkillId;
using content::SkillName;
}  // namespace veltranquist_identifiers
