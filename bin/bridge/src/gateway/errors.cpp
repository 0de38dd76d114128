/*
 * Turns failed gateway calls into values that can be logged, shown and classified. A refusal body
 * is decoded, cut down to an excerpt and a few short fields, and shared as a read-only record that
 * a `Rejected` error points to. An error itself is a kind plus the payload its factory fills in;
 * the other payload fields stay empty. The text methods switch on the kind to pick the payload, so
 * a new kind needs its factory, its name and its case in each of those switches to agree.
 */
#include <veltranquist_bridge/gateway/errors.hpp>

#include <array>
#include <charconv>
#include <cstdint>

#include <veltranquist_bridge/gateway/http/headers.hpp>
#include <veltranquist_bridge/obs/log.hpp>
#include <veltranquist_bridge/sysproc.hpp>
#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_json/codec.hpp>
#include <veltranquist_json/record.hpp>

namespace veltranquist_bridge::gateway::errors {

namespace {

constexpr std::string_view kTarget = "veltranquist_bridge::gateway::errors";

// A member that may hold any JSON value; only strings and numbers give a text.
struct CodeText {
  // Stays empty for null, booleans, arrays and objects, which lets `parse` fall back from `code`
  // to `error`.
  std::optional<std::string> text;
};

// Gives the shortest text that reads back as the same double, keeping a whole number recognisable
// as a floating one: 3.0 prints as "3" and becomes "3.0", while 1.5 stays as it is.
std::string number_text(double d) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  if (ec != std::errc()) return {};
  std::string s(buf.data(), end);
  // Only digits and a minus sign means there is neither a fraction nor an exponent. A text such as
  // "1e+30" holds other characters and gets no suffix.
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  return s;
}

// Accepts a member of any JSON type without reporting a failure, so an odd `code` does not cost
// the other fields. For {"code":{"a":1},"error":"denied"} the object leaves `code` without text,
// and `parse` then takes "denied".
void vq_json_read(veltranquist_json::tag<CodeText>, const veltranquist_json::Value& v, CodeText& out) {
  using veltranquist_json::Kind;
  switch (v.kind()) {
    case Kind::String: out.text = std::string(v.str()); break;
    case Kind::Int64: out.text = std::to_string(v.i64()); break;
    // Kept apart from the signed case because values above the signed 64-bit maximum do not fit
    // there.
    case Kind::Uint64: out.text = std::to_string(v.u64()); break;
    case Kind::Double: out.text = number_text(v.f64()); break;
    default: out.text.reset(); break;
  }
}
// Does not restore the original JSON type: a code read from the number 42 is written as the string
// "42".
void vq_json_write(veltranquist_json::Writer& w, const CodeText& c) {
  if (c.text) {
    w.string(*c.text);
  } else {
    w.null();
  }
}

// Covers two ways of naming the same facts: `code` with `message`, and `error` with
// `error_description`, the pair OAuth 2.0 error answers use. `parse` prefers the first of each
// pair.
struct RejectionBody {
  CodeText code;
  std::optional<std::string> error_key;
  std::optional<std::string> message;
  CodeText error;
  std::optional<std::string> error_description;
};
VQ_JSON_RECORD(RejectionBody, def("code", &RejectionBody::code), opt("error_key", &RejectionBody::error_key),
               opt("message", &RejectionBody::message), def("error", &RejectionBody::error),
               opt("error_description", &RejectionBody::error_description))

// The body was decoded lossily, so it is valid UTF-8.
using veltranquist_identifiers::unicode::first_scalars;
using veltranquist_identifiers::unicode::trim;

// Escapes just the quote and the backslash, so a"b becomes "a\"b". Working byte by byte is enough
// for UTF-8, since no byte of a multi-byte character equals either of them.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Keeps an absent value (None) distinct from one that is present but empty (Some("")).
std::string opt_debug(const std::optional<std::string>& v) { return v ? "Some(" + debug_quote(*v) + ")" : "None"; }

}  // namespace

// Takes the excerpt before trying JSON, so that an HTML or plain-text refusal still leaves
// something to show. An empty body gives a rejection with every field empty.
GatewayRejection GatewayRejection::parse(std::string_view body) {
  const std::string_view trimmed = trim(body);
  GatewayRejection r;
  // The limit counts code points, not bytes: no character is cut in half, and 240 characters can
  // take up to 960 bytes.
  r.excerpt = std::string(first_scalars(trimmed, kExcerptChars));
  auto parsed = veltranquist_json::from_str<RejectionBody>(trimmed);
  if (!parsed) return r;
  // Presence decides, not content: {"code":"","error":"x"} keeps the empty code. The fallback
  // applies only when `code` gave no text at all.
  r.code = parsed->code.text ? std::move(parsed->code.text) : std::move(parsed->error.text);
  r.error_key = std::move(parsed->error_key);
  r.message = parsed->message ? std::move(parsed->message) : std::move(parsed->error_description);
  return r;
}

// Passes the status through unchanged beside the facts, in the form `GatewayError::rejected` takes
// them. The record is const and shared, so copies of an error can point to one rejection.
std::pair<unsigned, std::shared_ptr<const GatewayRejection>> GatewayRejection::read(
    unsigned status, const std::expected<std::string, http::HttpError>& body) {
  std::string text;
  if (body) {
    // Invalid bytes must be replaced before `parse` runs, because its trimming and excerpt helpers
    // are used on the understanding that the text is valid UTF-8.
    text = sysproc::utf8_lossy(*body);
  } else {
    obs::warn(kTarget, "gateway rejection body unreadable",
              {{"error", body.error().message()}, obs::Field::number("status", status)});
  }
  // After a failed read `text` is empty, so this yields an empty rejection; for a time-out, the
  // message set next is then its only content.
  auto rejection = parse(text);
  // Said so, rather than "no response body": the gateway did answer.
  if (!body && body.error().is_timeout()) rejection.message = "the response body was cut off by the time limit";
  return {status, std::make_shared<const GatewayRejection>(std::move(rejection))};
}

// The code is not consulted: a body of {"code":"E1"} has no message, so it is shown as its raw
// excerpt.
std::string GatewayRejection::display() const {
  if (message) return *message;
  if (!excerpt.empty()) return excerpt;
  return "no response body";
}

std::string GatewayRejection::debug() const {
  return "GatewayRejection { code: " + opt_debug(code) + ", error_key: " + opt_debug(error_key) +
         ", message: " + opt_debug(message) + ", excerpt: " + debug_quote(excerpt) + " }";
}

std::string status_text(unsigned status) {
  auto reason = http::canonical_reason(status);
  return std::to_string(status) + " " + std::string(reason ? *reason : "<unknown status code>");
}

// The kind is not checked here. Pass one for which `carries_client_error` is true; for the others
// the text methods look for payload that this factory does not set.
GatewayError GatewayError::client(Kind kind, http::HttpError error) {
  GatewayError e(kind);
  e.client_ = std::move(error);
  return e;
}

GatewayError GatewayError::pubkey_missing() { return GatewayError(Kind::PubkeyMissing); }

// `text_` holds the snippet here and the path in `unsafe_path`; the kind tells which of the two it
// is.
GatewayError GatewayError::manifest_envelope_shape(std::string snippet, veltranquist_json::Error source) {
  GatewayError e(Kind::ManifestEnvelopeShape);
  e.text_ = std::move(snippet);
  e.json_ = std::move(source);
  return e;
}

GatewayError GatewayError::manifest_not_modified_without_cache() {
  return GatewayError(Kind::ManifestNotModifiedWithoutCache);
}

GatewayError GatewayError::unsafe_path(std::string path) {
  GatewayError e(Kind::UnsafePath);
  e.text_ = std::move(path);
  return e;
}

GatewayError GatewayError::plugin_fetch(veltranquist_identifiers::PluginId plugin_id, std::string path,
                                        http::HttpError source) {
  GatewayError e(Kind::PluginFetch);
  e.plugin_id_ = std::move(plugin_id);
  e.path_ = std::move(path);
  e.client_ = std::move(source);
  return e;
}

// Built through `plugin_fetch` so that both kinds carry the same fields; only the kind differs.
GatewayError GatewayError::plugin_read(veltranquist_identifiers::PluginId plugin_id, std::string path,
                                       http::HttpError source) {
  auto e = plugin_fetch(std::move(plugin_id), std::move(path), std::move(source));
  e.kind_ = Kind::PluginRead;
  return e;
}

// The endpoint is kept as a view, not copied, so the label must outlive the error and its copies;
// a string literal does.
GatewayError GatewayError::rejected(std::string_view endpoint, unsigned status,
                                    std::shared_ptr<const GatewayRejection> rejection) {
  GatewayError e(Kind::Rejected);
  e.endpoint_ = endpoint;
  e.status_ = status;
  // A null pointer becomes an empty rejection, which displays as "no response body".
  e.rejection_ = rejection ? std::move(rejection) : std::make_shared<const GatewayRejection>();
  return e;
}

GatewayError GatewayError::serialize(veltranquist_json::Error source) {
  GatewayError e(Kind::Serialize);
  e.json_ = std::move(source);
  return e;
}

// The default is true, so a new kind with a payload of its own has to be listed among the false
// cases.
bool GatewayError::carries_client_error(Kind kind) {
  switch (kind) {
    case Kind::PubkeyMissing:
    case Kind::ManifestEnvelopeShape:
    case Kind::ManifestNotModifiedWithoutCache:
    case Kind::UnsafePath:
    case Kind::PluginFetch:
    case Kind::PluginRead:
    case Kind::Rejected:
    case Kind::Serialize: return false;
    default: return true;
  }
}

std::string_view GatewayError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::PubkeyFetch: return "PubkeyFetch";
    case Kind::PubkeyDecode: return "PubkeyDecode";
    case Kind::PubkeyMissing: return "PubkeyMissing";
    case Kind::ManifestFetch: return "ManifestFetch";
    case Kind::ManifestDecode: return "ManifestDecode";
    case Kind::ManifestEnvelopeShape: return "ManifestEnvelopeShape";
    case Kind::ManifestNotModifiedWithoutCache: return "ManifestNotModifiedWithoutCache";
    case Kind::UnsafePath: return "UnsafePath";
    case Kind::PluginFetch: return "PluginFetch";
    case Kind::PluginRead: return "PluginRead";
    case Kind::WhoamiFetch: return "WhoamiFetch";
    case Kind::WhoamiDecode: return "WhoamiDecode";
    case Kind::HealthCheck: return "HealthCheck";
    case Kind::ProfileFetch: return "ProfileFetch";
    case Kind::ProfileDecode: return "ProfileDecode";
    case Kind::ProfileUsageFetch: return "ProfileUsageFetch";
    case Kind::ProfileUsageDecode: return "ProfileUsageDecode";
    case Kind::PatRequest: return "PatRequest";
    case Kind::OAuthClientRequest: return "OAuthClientRequest";
    case Kind::OAuthClientDecode: return "OAuthClientDecode";
    case Kind::HookTokenRequest: return "HookTokenRequest";
    case Kind::HookTokenDecode: return "HookTokenDecode";
    case Kind::PostRequest: return "PostRequest";
    case Kind::AuthDecode: return "AuthDecode";
    case Kind::Rejected: return "Rejected";
    case Kind::ReleaseFetch: return "ReleaseFetch";
    case Kind::ReleaseDecode: return "ReleaseDecode";
    case Kind::DeviceEnrollDecode: return "DeviceEnrollDecode";
    case Kind::Serialize: return "Serialize";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "Unknown";
}

// The carried texts are fetched up front and are empty when absent, so the cases can join them
// without testing each optional.
std::string GatewayError::message() const {
  const std::string client = client_ ? client_->message() : std::string();
  const std::string json = json_ ? json_->message() : std::string();
  const std::string plugin = plugin_id_ ? std::string(plugin_id_->as_str()) : std::string();
  switch (kind_) {
    case Kind::PubkeyFetch: return "pubkey fetch failed: " + client;
    case Kind::PubkeyDecode: return "malformed pubkey response: " + client;
    case Kind::PubkeyMissing: return "pubkey field missing in response";
    case Kind::ManifestFetch: return "manifest fetch failed: " + client;
    case Kind::ManifestDecode: return "malformed manifest response: " + client;
    case Kind::ManifestEnvelopeShape:
      return "manifest response is not a signed envelope this bridge understands (" + json +
             "); response starts with: " + text_;
    case Kind::ManifestNotModifiedWithoutCache:
      return "gateway answered 304 Not Modified but no stored manifest envelope exists";
    case Kind::UnsafePath: return "refused unsafe path: " + text_;
    case Kind::PluginFetch: return "plugin fetch " + plugin + ":" + path_ + " failed: " + client;
    case Kind::PluginRead: return "plugin read " + plugin + ":" + path_ + " failed: " + client;
    case Kind::WhoamiFetch: return "whoami fetch failed: " + client;
    case Kind::WhoamiDecode: return "malformed whoami response: " + client;
    case Kind::HealthCheck: return "health check failed: " + client;
    case Kind::ProfileFetch: return "bridge profile fetch failed: " + client;
    case Kind::ProfileDecode: return "malformed bridge profile response: " + client;
    case Kind::ProfileUsageFetch: return "bridge profile usage fetch failed: " + client;
    case Kind::ProfileUsageDecode: return "malformed bridge profile usage response: " + client;
    case Kind::PatRequest: return "gateway PAT request failed: " + client;
    case Kind::OAuthClientRequest: return "gateway oauth-client provisioning failed: " + client;
    case Kind::OAuthClientDecode: return "malformed oauth-client response: " + client;
    case Kind::HookTokenRequest: return "plugin hook token request failed: " + client;
    case Kind::HookTokenDecode: return "malformed hook token response: " + client;
    case Kind::PostRequest: return "gateway request failed: " + client;
    case Kind::AuthDecode: return "malformed gateway response: " + client;
    // With status 401, endpoint "pubkey" and message "expired" this reads "gateway returned status
    // 401 Unauthorized from pubkey: expired". The null check still matters for an error that has
    // been moved from.
    case Kind::Rejected:
      return "gateway returned status " + status_text(status_) + " from " + std::string(endpoint_) + ": " +
             (rejection_ ? rejection_->display() : std::string("no response body"));
    case Kind::ReleaseFetch: return "release manifest fetch failed: " + client;
    case Kind::ReleaseDecode: return "malformed release manifest response: " + client;
    case Kind::DeviceEnrollDecode: return "malformed device enrolment response: " + client;
    case Kind::Serialize: return "serialize: " + json;
  }
  return client;
}

// Kinds that carry only a client error give nothing here although `client_` is set; callers who
// need that error use `client_error()`.
std::optional<std::string> GatewayError::source_message() const {
  switch (kind_) {
    case Kind::ManifestEnvelopeShape:
    case Kind::Serialize: return json_ ? std::optional(json_->message()) : std::nullopt;
    case Kind::PluginFetch:
    case Kind::PluginRead: return client_ ? std::optional(client_->message()) : std::nullopt;
    default: return std::nullopt;
  }
}

// Uses three shapes: the bare name without payload, Name(value) for a single one, and Name {
// field: value } for several. An unsafe path "../x" gives UnsafePath("../x").
std::string GatewayError::debug() const {
  const std::string name(kind_name(kind_));
  // Already quoted, unlike the same local in `message()`, so the cases below must not quote it
  // again.
  const std::string client = client_ ? debug_quote(client_->message()) : std::string();
  const std::string json = json_ ? debug_quote(json_->message()) : std::string();
  switch (kind_) {
    case Kind::PubkeyMissing:
    case Kind::ManifestNotModifiedWithoutCache: return name;
    case Kind::ManifestEnvelopeShape: return name + " { snippet: " + debug_quote(text_) + ", source: " + json + " }";
    case Kind::UnsafePath: return name + "(" + debug_quote(text_) + ")";
    case Kind::PluginFetch:
    case Kind::PluginRead:
      return name + " { plugin_id: " + debug_quote(plugin_id_ ? plugin_id_->as_str() : std::string_view()) +
             ", path: " + debug_quote(path_) + ", source: " + client + " }";
    case Kind::Rejected:
      return name + " { endpoint: " + debug_quote(endpoint_) + ", status: " + std::to_string(status_) +
             ", rejection: " + (rejection_ ? rejection_->debug() : std::string("None")) + " }";
    case Kind::Serialize: return name + "(" + json + ")";
    default: return name + "(" + client + ")";
  }
}

}  // namespace veltranquist_bridge::gateway::errors
