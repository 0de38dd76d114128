/*
 * Makes identifiers that are generated or derived: random session and installation ids, a
 * conversation id computed from a hash, and a client session id extracted from metadata text. For
 * a conversation, conversation_prefix_hash picks the segments, fnv1a_segments reduces them to 64
 * bits and from_prefix_hash writes those as hex. A change to the segment order or byte layout
 * changes the resulting ids.
 */
#include <veltranquist_identifiers/client_session.hpp>
#include <veltranquist_identifiers/gateway_conversation.hpp>
#include <veltranquist_identifiers/managed.hpp>
#include <veltranquist_identifiers/session.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_identifiers/uuid.hpp>

#include <array>

namespace veltranquist_identifiers {

session::SessionId session::SessionId::generate() { return SessionId("sess_" + Uuid::new_v4().to_string()); }

managed::ConsumerInstallationId managed::ConsumerInstallationId::generate() {
  return ConsumerInstallationId(Uuid::new_v4().to_string());
}

namespace gateway_hash {

std::uint64_t fnv1a_segments(std::span<const std::pair<std::string_view, std::string_view>> segments) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&](unsigned char b) {
    h ^= b;
    h *= 0x100000001b3ull;
  };
  auto feed_all = [&](std::string_view s) {
    for (char c : s) feed(static_cast<unsigned char>(c));
  };
  for (const auto& [label, value] : segments) {
    feed_all(label);
    feed(0x00);
    std::uint32_t len = value.size() >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value.size());
    // Shifting out the low byte first fixes the order on any host: length 4 is fed as 04 00 00 00.
    for (int i = 0; i < 4; ++i) feed(static_cast<unsigned char>((len >> (8 * i)) & 0xFF));
    feed_all(value);
    feed(0xFF);
  }
  return h;
}

std::uint64_t conversation_prefix_hash(std::optional<std::string_view> system, std::string_view role,
                                       std::string_view content) {
  std::array<std::pair<std::string_view, std::string_view>, 3> segs;
  std::size_t n = 0;
  // An absent and an empty system text hash alike, since neither adds a segment.
  if (system && !system->empty()) segs[n++] = {"system", *system};
  segs[n++] = {"role", role};
  segs[n++] = {"content", content};
  return fnv1a_segments(std::span(segs.data(), n));
}

}  // namespace gateway_hash

gateway_conversation::GatewayConversationId gateway_conversation::GatewayConversationId::from_prefix_hash(
    std::uint64_t hash) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "ctx_";
  // Starts at the top four bits and keeps leading zeros, so 0x2a becomes "ctx_000000000000002a".
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(hash >> shift) & 0xF]);
  return GatewayConversationId(std::move(out));
}

std::expected<std::optional<client_session::ClientSessionId>, IdValidationError>
client_session::ClientSessionId::from_metadata_user_id(std::string_view text) {
  std::string_view t = unicode::trim(text);
  // Declared outside the branches because the trimmed view parsed below points into it, while the
  // parsed metadata ends with its block.
  std::string candidate;
  if (t.starts_with("{")) {
    auto meta = veltranquist_json::from_str<MetadataUserId>(t);
    // Text that opens with "{" but does not parse is an error, not a missing session.
    if (!meta) return std::unexpected(IdValidationError::json(type_name, meta.error()));
    candidate = meta->session_id;
  } else {
    auto at = t.find("_session_");
    if (at == std::string_view::npos) return std::optional<ClientSessionId>{};
    // 9 is the length of "_session_".
    candidate = std::string(t.substr(at + 9));
  }
  auto uuid = Uuid::parse(unicode::trim(candidate));
  if (!uuid) return std::unexpected(IdValidationError::uuid(type_name, uuid.error().detail));
  // Stores the parsed UUID written out again, not the text as received.
  auto id = try_new(uuid->to_string());
  if (!id) return std::unexpected(id.error());
  return std::optional<ClientSessionId>(std::move(*id));
}

}  // namespace veltranquist_identifiers
