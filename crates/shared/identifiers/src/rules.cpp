/*
 * Holds the rules that decide whether a text may become a user id, agent name, content hash,
 * UUID-based id, client session id or URL. Each rule only inspects the text and returns either
 * success or an error naming the identifier type; none of them alters or stores it. The checked
 * types call these rules from try_new, which also serves their JSON readers, so a stricter rule
 * here also refuses values that were stored earlier. URL checking runs in stages, from
 * validate_url to the scheme and then the authority.
 */
#include <veltranquist_identifiers/agent.hpp>
#include <veltranquist_identifiers/client_session.hpp>
#include <veltranquist_identifiers/context.hpp>
#include <veltranquist_identifiers/documents.hpp>
#include <veltranquist_identifiers/macros.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_identifiers/url.hpp>
#include <veltranquist_identifiers/user.hpp>

#include <algorithm>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_identifiers {

namespace {
using ascii::iequals;
}  // namespace

Check validate_user_id(std::string_view text) {
  constexpr std::string_view name = "UserId";
  if (text.empty()) return std::unexpected(IdValidationError::empty(name));
  // The callback returns nothing to stop the walk, so a bad scalar is remembered here and reported
  // afterwards.
  bool bad = false;
  unicode::for_each_scalar(text,
                           [&](char32_t c) { bad = bad || unicode::is_white_space(c) || unicode::is_control(c); });
  if (bad)
    return std::unexpected(IdValidationError::invalid(name, "must not contain whitespace or control characters"));
  // Ignores ASCII case, so "UNSET" is refused as well.
  if (iequals(text, "unset"))
    return std::unexpected(IdValidationError::invalid(name, "'unset' is a retired sentinel, not a user id"));
  return {};
}

Check validate_agent_name(std::string_view text) {
  constexpr std::string_view name = "AgentName";
  // Trimming serves only this blank test; the text itself is not changed.
  if (unicode::trim(text).empty()) return std::unexpected(IdValidationError::empty(name));
  if (iequals(text, "unknown") || iequals(text, "unset"))
    return std::unexpected(
        IdValidationError::invalid(name, "'" + std::string(text) + "' is a reserved sentinel, not an agent name"));
  return {};
}

Check validate_content_hash(std::string_view text) {
  constexpr std::string_view name = "ContentHash";
  if (text.empty()) return std::unexpected(IdValidationError::empty(name));
  // Counts bytes, and runs before the character test, so a short text is reported by its length
  // even if it also holds bad characters.
  if (text.size() != 64) return std::unexpected(IdValidationError::invalid(name, "must be exactly 64 hex characters"));
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return std::unexpected(IdValidationError::invalid(name, "must be lowercase hex"));
  }
  return {};
}

namespace macros {

// An empty text yields a Uuid error about its length, not the Empty kind the other rules here
// mostly use.
Check validate_uuid(std::string_view type_name, std::string_view text) {
  auto fail = [&](std::string reason) { return std::unexpected(IdValidationError::uuid(type_name, reason)); };
  std::string_view s = text;
  // The braced and URN forms wrap only the hyphenated form.
  bool wrapped = false;
  // The prefix matches in any ASCII case, so "URN:UUID:" works too.
  if (s.size() >= 9 && iequals(s.substr(0, 9), "urn:uuid:")) {
    s.remove_prefix(9);
    wrapped = true;
  } else if (s.starts_with("{")) {
    if (!s.ends_with("}") || s.size() < 2) return fail("invalid format: braced UUID must end with `}`");
    s = s.substr(1, s.size() - 2);
    wrapped = true;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!ascii::is_xdigit(c) && c != '-') {
      // The position counts from 1 within the text left after the prefix or brace is removed.
      return fail("invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
                  std::string(1, c) + "` at " + std::to_string(i + 1));
    }
  }
  if (s.find('-') == std::string_view::npos) {
    if (wrapped) return fail("invalid format: expected the hyphenated form inside braces or after `urn:uuid:`");
    if (s.size() != 32)
      return fail("invalid length: expected length 32 for simple format, found " + std::to_string(s.size()));
    return {};
  }
  static constexpr std::size_t groups[] = {8, 4, 4, 4, 12};
  std::size_t g = 0, start = 0;
  // Runs one step past the last character so that the final group, which no hyphen follows, is
  // closed too. For "12345678-1234", i = 8 closes a group of 8 and i = 13 one of 4, leaving g at 2
  // and failing the count below.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '-') {
      // Must come before the length test, which would otherwise read beyond the five entries of
      // groups.
      if (g >= 5) return fail("invalid group count: expected 5, found more");
      if (i - start != groups[g])
        return fail("invalid group length in group " + std::to_string(g) + ": expected " + std::to_string(groups[g]) +
                    ", found " + std::to_string(i - start));
      ++g;
      start = i + 1;
    }
  }
  if (g != 5) return fail("invalid group count: expected 5, found " + std::to_string(g));
  return {};
}

}  // namespace macros

namespace client_session {
Check validate(std::string_view text) {
  constexpr std::string_view name = "ClientSessionId";
  // An empty text is reported as Invalid with the length message, not as Empty.
  if (text.empty() || text.size() > 128)
    return std::unexpected(IdValidationError::invalid(name, "must be 1 to 128 characters"));
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // 0x21 to 0x7E runs from "!" to "~", which leaves out space, control characters and every byte
    // of a non-ASCII UTF-8 sequence.
    if (u < 0x21 || u > 0x7E)
      return std::unexpected(IdValidationError::invalid(name, "must be printable ASCII with no whitespace"));
  }
  return {};
}
}  // namespace client_session

namespace url {

namespace {
// URL errors carry this fixed name; validate_url ignores the type name passed to it.
constexpr std::string_view kName = "ValidatedUrl";
std::unexpected<IdValidationError> bad(std::string_view msg) {
  return std::unexpected(IdValidationError::invalid(kName, msg));
}
}  // namespace

Check validate_scheme(std::string_view scheme) {
  if (scheme.empty()) return bad("scheme cannot be empty");
  for (char c : scheme) {
    if (!ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') return bad("scheme contains invalid characters");
  }
  // The loop above admits digits and signs anywhere, so "1http" gets this far and is refused here.
  // The empty test at the top keeps front() valid.
  if (!ascii::is_alpha(scheme.front())) return bad("scheme must start with a letter");
  return {};
}

Check validate_authority(std::string_view rest, std::string_view scheme) {
  std::string_view authority = rest.substr(0, rest.find('/'));
  // Splits at the last "@", so a colon in the user part is not taken for the start of a port.
  auto at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  bool bracketed = hostport.starts_with("[");
  if (bracketed) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return bad("IPv6 address missing closing bracket");
    // Keeps the brackets in host, which is why an empty address has size 2 below.
    host = hostport.substr(0, close + 1);
    if (host.size() == 2) return bad("IPv6 address cannot be empty");
  } else {
    host = hostport.substr(0, hostport.find(':'));
  }
  // Bracketed hosts need their own port test, as the colons inside an IPv6 address are not port
  // separators.
  if (bracketed) {
    auto p = hostport.rfind("]:");
    if (p != std::string_view::npos && hostport.substr(p + 2).empty())
      return bad("port cannot be empty when ':' is present");
  } else if (auto c1 = hostport.find(':'); c1 != std::string_view::npos) {
    auto rest_port = hostport.substr(c1 + 1);
    auto port = rest_port.substr(0, rest_port.find(':'));
    if (port.empty()) return bad("port cannot be empty when ':' is present");
  }
  if (host.empty() && !iequals(scheme, "file")) return bad("host cannot be empty");
  return {};
}

Check validate_url(std::string_view text, std::string_view) {
  if (text.empty()) return std::unexpected(IdValidationError::empty(kName));
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return bad("must have a scheme (e.g., 'https://')");
  auto scheme = text.substr(0, sep);
  if (auto c = validate_scheme(scheme); !c) return c;
  auto rest = text.substr(sep + 3);
  if (rest.empty()) return bad("URL must have a host component");
  return validate_authority(rest, scheme);
}

}  // namespace url

}  // namespace veltranquist_identifiers
