/*
 * Defines three unchecked identifier types; code that needs a non-empty credential, model or
 * provider id must test for it itself.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::gateway_boot {

VQ_UNCHECKED_ID(CredentialId)
VQ_UNCHECKED_ID(ModelId)
VQ_UNCHECKED_ID(ProviderId)

}  // namespace veltranquist_identifiers::gateway_boot

namespace veltranquist_identifiers {
using gateway_boot::CredentialId;
using gateway_boot::ModelId;
using gateway_boot::ProviderId;
}  // namespace veltranquist_identifiers
