#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::gateway_conversation {

// "ctx_" and the conversation prefix hash as 16 lower-case hex digits.
class GatewayConversationId : public UncheckedId<GatewayConversationId> {
 public:
  static constexpr std::string_view type_name = "GatewayConversationId";
  GatewayConversationId() = default;
  explicit GatewayConversationId(std::string text) { text_ = std::move(text); }
  static GatewayConversationId from_prefix_hash(std::uint64_t hash);
};
VQ_ID_JSON(GatewayConversationId, read_unchecked)

}  // namespace veltranquist_identifiers::gateway_conversation

namespace veltranquist_identifiers::gateway_hash {

// 64-bit FNV-1a over labelled segments: label, 0x00, value length (u32 little
// endian, saturated), value, 0xFF.
std::uint64_t fnv1a_segments(std::span<const std::pair<std::string_view, std::string_view>> segments);

// The segments "system" (only when present and non-empty), "role", "content".
std::uint64_t conversation_prefix_hash(std::optional<std::string_view> system, std::string_view role,
                                       std::string_view content);

}  // namespace veltranquist_identifiers::gateway_hash

namespace veltranquist_identifiers {
using gateway_conversation::GatewayConversationId;
}
