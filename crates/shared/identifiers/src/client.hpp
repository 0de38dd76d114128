/*
 * Defines ClientId, which takes any text without a check, from JSON too.
 */
#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::client {

VQ_UNCHECKED_ID(ClientId)

}  // namespace veltranquist_identifiers::client

namespace veltranquist_identifiers {
using client::ClientId;
}  // namespace veltranquist_identifiers
