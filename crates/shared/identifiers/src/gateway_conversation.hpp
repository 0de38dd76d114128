#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::gateway_conversation {

VQ_UNCHECKED_ID(GatewayConversationId)

}  // namespace veltranquist_identifiers::gateway_conversation

namespace veltranquist_identifiers {
using gateway_conversation::GatewayConversationId;
}  // namespace veltranquist_identifiers
