#pragma once
#include <veltranquist_identifiers/id.hpp>

namespace veltranquist_identifiers::session {

// "sess_" and a random version-4 UUID in lower-case hyphenated form.
class SessionId : public UncheckedId<SessionId> {
 public:
  static constexpr std::string_view type_name = "SessionId";
  SessionId() = default;
  explicit SessionId(std::string text) { text_ = std::move(text); }
  static SessionId generate();
};
VQ_ID_JSON(SessionId, read_unchecked)

}  // namespace veltranquist_identifiers::session

namespace veltranquist_identifiers {
using session::SessionId;
}
