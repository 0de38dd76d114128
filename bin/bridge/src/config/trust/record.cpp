/*
 * Turns gateway URLs and base64 keys into trust records. GatewayIdentity::parse reduces a URL to
 * one normal form, and record creation, JSON reading and the managed policy all go through it, so
 * that pins can be matched by gateway. TrustRecord::create also checks the key, whereas the policy
 * path builds its record without calling it; the resolver does that later, once the pin is found
 * to be in effect. Failures carry a TrustError kind, which message() turns into text.
 */
#include <veltranquist_bridge/config/trust/record.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <veltranquist_bridge/base64.hpp>
#include <veltranquist_bridge/ed25519.hpp>
#include <veltranquist_bridge/try.hpp>
#include <veltranquist_identifiers/url.hpp>

namespace veltranquist_bridge::config::trust {

std::string TrustError::message() const {
  switch (kind) {
    case Kind::Config:
    case Kind::Store:
    case Kind::Write: return detail;
    case Kind::RecordEncode: return "signing trust record cannot be encoded: " + detail;
    case Kind::GatewayUnparseable: return "signing trust gateway is not a URL: " + detail;
    case Kind::GatewayShape:
      return "signing trust requires an HTTP(S) gateway base URL without credentials, query or fragment";
    case Kind::KeyEncoding: return "signing trust key is not base64: " + detail;
    case Kind::KeyLength:
      return "signing trust key decodes to " + std::to_string(actual) + " bytes; an Ed25519 public key is 32";
    case Kind::KeyInvalid: return "signing trust key is not a valid Ed25519 public key: " + detail;
    case Kind::InvalidPolicy:
      return "managed signing trust is invalid: " + detail + "; configure manifestTrust with gateway, key and source";
    case Kind::GatewayInvalid: return "signing trust gateway is not a valid URL: " + detail;
  }
  // Reached only if kind holds a value outside the cases above.
  return detail;
}

std::expected<GatewayIdentity, TrustError> GatewayIdentity::parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) {
    // Text without a colon cannot have a scheme, so it gets a fixed reason instead of the
    // parser's.
    std::string why =
        text.find(':') == std::string_view::npos ? "relative URL without a base" : parsed.error().message();
    return std::unexpected(TrustError{TrustError::Kind::GatewayUnparseable, why});
  }
  // parse_uri gives a view into the caller's text; this copy owns its characters and can be
  // modified.
  boost::urls::url u(*parsed);
  // The parser's normal form: lower-case scheme and host, percent-encoding
  // normalised, dot segments resolved.
  u.normalize();
  std::string scheme(u.scheme());
  // The scheme test relies on the lower-casing done by normalize. A bare "?" or "#" with nothing
  // after it also counts as a query or fragment and is refused.
  if ((scheme != "http" && scheme != "https") || !u.has_authority() || u.encoded_host().empty() || u.has_userinfo() ||
      u.has_query() || u.has_fragment()) {
    return std::unexpected(TrustError{TrustError::Kind::GatewayShape, {}});
  }
  // An empty port or the scheme's own, however written ("0443"), is no port.
  const std::uint16_t default_port = scheme == "http" ? 80 : 443;
  // On https, "0443" has the number 443 and is dropped, while 8443 stays; 443 on http stays too.
  if (u.has_port() && (u.port().empty() || u.port_number() == default_port)) u.remove_port();
  // Trailing slashes do not distinguish gateways: "/v1//" becomes "/v1" and "/" becomes empty, so
  // such spellings give the same identity.
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path);
  std::string out(u.buffer());
  while (!out.empty() && out.back() == '/') out.pop_back();
  GatewayIdentity g;
  g.text_ = std::move(out);
  return g;
}

// The key is checked before the gateway, so when both are bad the key's error is the one returned.
std::expected<TrustRecord, TrustError> TrustRecord::create(std::string_view gateway, std::string_view key,
                                                           PinSource source) {
  auto bytes = base64::decode_standard(key);
  if (!bytes) return std::unexpected(TrustError{TrustError::Kind::KeyEncoding, bytes.error().text});
  // Must come before the curve check, whose fixed-size span covers exactly 32 bytes of the buffer.
  if (bytes->size() != 32) return std::unexpected(TrustError{TrustError::Kind::KeyLength, {}, bytes->size()});
  if (!ed25519::is_valid_public_key(std::span<const std::uint8_t, 32>(bytes->data(), 32)))
    return std::unexpected(TrustError{TrustError::Kind::KeyInvalid, "Cannot decompress Edwards point"});
  auto id = VQ_TRY(GatewayIdentity::parse(gateway));
  // The record keeps the base64 text as given, not the decoded bytes.
  return TrustRecord{std::move(id), ids::PinnedPubKey(std::string(key)), source};
}

void vq_json_read(veltranquist_json::tag<GatewayIdentity>, const veltranquist_json::Value& v, GatewayIdentity& out) {
  if (!v.is_string()) v.invalid_type("a string");
  auto g = GatewayIdentity::parse(v.str());
  // The next line dereferences g, so this relies on fail not returning.
  if (!g) v.fail(g.error().message());
  out = std::move(*g);
}

namespace policy {

namespace {
// The managed value carries the gateway as written, so that it can be checked as
// a URL identifier before it is normalised.
struct RawPolicyTrust {
  std::string gateway;
  std::string key;
  PinSource source = PinSource::Policy;
};
VQ_JSON_RECORD_NAMED(RawPolicyTrust, "TrustRecord", req("gateway", &RawPolicyTrust::gateway),
                     req("key", &RawPolicyTrust::key), req("source", &RawPolicyTrust::source))
}  // namespace

std::expected<TrustRecord, TrustError> parse_policy_trust(std::string_view text) {
  // The full record reading also normalises the gateway; its first failure, in
  // the order of the text, is the one reported.
  if (auto full = veltranquist_json::from_str<TrustRecord>(text); !full)
    return std::unexpected(TrustError{TrustError::Kind::InvalidPolicy, full.error().message()});
  auto raw = veltranquist_json::from_str<RawPolicyTrust>(text);
  if (!raw) return std::unexpected(TrustError{TrustError::Kind::InvalidPolicy, raw.error().message()});
  auto url = veltranquist_identifiers::ValidatedUrl::try_new(raw->gateway);
  if (!url) return std::unexpected(TrustError{TrustError::Kind::GatewayInvalid, url.error().message()});
  auto id = VQ_TRY(GatewayIdentity::parse(url->as_str()));
  // The source written in the policy text is read but not used: the result is marked Policy
  // whatever it says.
  return TrustRecord{std::move(id), ids::PinnedPubKey(std::move(raw->key)), PinSource::Policy};
}

}  // namespace policy

}  // namespace veltranquist_bridge::config::trust
