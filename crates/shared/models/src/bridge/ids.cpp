/*
 * Checks digest texts and converts tool policies to and from their names. Failures come back as
 * error values that say what was expected, and matching is exact, with no trimming or case
 * folding.
 */
#include <veltranquist_models/bridge/ids.hpp>

namespace veltranquist_models::bridge::ids {

std::expected<Sha256Digest, IdValidationError> Sha256Digest::try_new(std::string text) {
  if (text.size() != 64) {
    return std::unexpected(
        IdValidationError::invalid("Sha256Digest", "expected 64 hex chars, got " + std::to_string(text.size())));
  }
  for (char c : text) {
    // Upper-case A to F is refused and not lowered, so "AB" fails where "ab" passes.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) {
      return std::unexpected(IdValidationError::invalid("Sha256Digest", "expected lowercase hex characters"));
    }
  }
  return Sha256Digest(std::move(text));
}

std::string_view as_str(ToolPolicy policy) noexcept {
  switch (policy) {
    case ToolPolicy::allow: return "allow";
    case ToolPolicy::deny: return "deny";
    case ToolPolicy::prompt: return "prompt";
  }
  // Reached only by a value outside the enumeration, such as a cast integer; it then reads as the
  // most restrictive policy.
  return "deny";
}

std::ostream& operator<<(std::ostream& out, ToolPolicy policy) { return out << as_str(policy); }

std::string UnknownVariantError::message() const {
  std::string out = "unknown variant `" + variant + "`, expected one of ";
  for (std::size_t i = 0; i < kToolPolicyNames.size(); ++i) {
    // The separator goes before every name but the first, leaving no trailing comma.
    if (i) out += ", ";
    out += '`';
    out += kToolPolicyNames[i];
    out += '`';
  }
  return out;
}

std::expected<ToolPolicy, UnknownVariantError> parse_tool_policy(std::string_view text) {
  if (text == "allow") return ToolPolicy::allow;
  if (text == "deny") return ToolPolicy::deny;
  if (text == "prompt") return ToolPolicy::prompt;
  return std::unexpected(UnknownVariantError{std::string(text)});
}

}  // namespace veltranquist_models::bridge::ids
