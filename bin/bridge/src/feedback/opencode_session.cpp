/*
 * Maps session text to a UUID: canonical UUID text is kept, other text is hashed into the fixed
 * namespace.
 */
#include <veltranquist_bridge/feedback/opencode_session.hpp>

namespace veltranquist_bridge::feedback::opencode_session {

using veltranquist_identifiers::Uuid;

const Uuid& session_namespace() {
  // Changing this value changes the id derived for the same name.
  static const Uuid ns = *Uuid::parse("7c1f5b6e-3a2d-4e8f-9b0c-2d6a1e4f8c73");
  return ns;
}

std::optional<Uuid> canonical_session_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  auto parsed = Uuid::parse(text);
  // Printing the result and comparing turns down spellings that parse but are not canonical.
  if (!parsed || parsed->to_string() != text) return std::nullopt;
  return *parsed;
}

Uuid session_uuid(std::string_view text) { return Uuid::new_v5(session_namespace(), text); }

Uuid session_uuid_for_header(std::string_view text) {
  if (auto canonical = canonical_session_uuid(text)) return *canonical;
  return session_uuid(text);
}

}  // namespace veltranquist_bridge::feedback::opencode_session
