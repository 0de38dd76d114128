/*
 * Defines three checked marketplace identifiers and one unchecked.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::marketplace {

VQ_CHECKED_ID(RuleName, ::veltranquist_identifiers::check_trimmed_non_empty)
VQ_CHECKED_ID(MarketplaceRuleId, ::veltranquist_identifiers::check_trimmed_non_empty)
VQ_CHECKED_ID(LibraryArtifactId, ::veltranquist_identifiers::check_trimmed_non_empty)
VQ_UNCHECKED_ID(MarketplaceId)

}  // namespace veltranquist_identifiers::marketplace

namespace veltranquist_identifiers {
using marketplace::LibraryArtifactId;
using marketplace::MarketplaceId;
using marketplace::MarketplaceRuleId;
using marketplace::RuleName;
}  // namespace veltranquist_identifiers
