#pragma once
#include <optional>

#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::client_session {

// 1 to 128 bytes, each printable ASCII other than space.
[[nodiscard]] Check validate(std::string_view text);
[[nodiscard]] inline Check client_session_rule(std::string_view t, std::string_view) { return validate(t); }

class ClientSessionId : public CheckedId<ClientSessionId> {
 public:
  static constexpr std::string_view type_name = "ClientSessionId";
  [[nodiscard]] static Check check(std::string_view t) { return client_session_rule(t, type_name); }

  // The session an agent embeds in its `metadata.user_id`: a JSON object with
  // `session_id`, or "..._session_{uuid}". Nothing when the text names no session.
  [[nodiscard]] static std::expected<std::optional<ClientSessionId>, IdValidationError> from_metadata_user_id(
      std::string_view text);
};
VQ_ID_JSON(ClientSessionId, read_checked)

// The JSON form of `metadata.user_id`.
struct MetadataUserId {
  std::string session_id;
};
VQ_JSON_RECORD(MetadataUserId, req("session_id", &MetadataUserId::session_id))

}  // namespace veltranquist_identifiers::client_session

namespace veltranquist_identifiers {
using client_session::ClientSessionId;
}
