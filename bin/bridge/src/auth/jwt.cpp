/*
 * Reads the identity claims in a bearer's payload without checking the signature and words them as
 * one label for display; a token that cannot be decoded yields nothing.
 */
#include <veltranquist_bridge/auth/jwt.hpp>

#include <veltranquist_bridge/base64.hpp>

namespace veltranquist_bridge::auth::jwt {

std::optional<std::string> JwtIdentity::display_label() const {
  if (email && sub) return *email + " (" + std::string(sub->as_str()) + ")";
  if (email) return *email;
  if (sub) return std::string(sub->as_str());
  return std::nullopt;
}

std::optional<JwtIdentity> decode_unverified(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(dot + 1);
  // A missing second dot makes find return npos, which substr takes as "to the end", so both
  // "h.p.s" and "h.p" yield "p".
  auto payload = rest.substr(0, rest.find('.'));
  auto bytes = base64::decode_url_no_pad(payload);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto claims = veltranquist_json::from_str<JwtIdentity>(text);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

}  // namespace veltranquist_bridge::auth::jwt
