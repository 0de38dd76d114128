/*
 * Defines ApiKeyId, a text identifier that accepts any text, the empty one included.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::auth::api_key {

VQ_UNCHECKED_ID(ApiKeyId)

}  // namespace veltranquist_identifiers::auth::api_key

namespace veltranquist_identifiers {
using auth::api_key::ApiKeyId;
}  // namespace veltranquist_identifiers
