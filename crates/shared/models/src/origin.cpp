/*
 * Works out which kind of client sent a request from three sources in falling order of precedence:
 * a known host, marks inside the JSON body, and the User-Agent header. The body is parsed once and
 * searched for a Codex key, then a billing line in the system prompt, then the shape of the user
 * id. A source that yields nothing hands over to the next, and no answer at all is a normal
 * result.
 */
#include <veltranquist_models/origin.hpp>

#include <vector>

#include <veltranquist_identifiers/unicode.hpp>
#include <veltranquist_identifiers/uuid.hpp>
#include <veltranquist_json/document.hpp>

namespace veltranquist_models::origin {

namespace vj = veltranquist_json;
namespace unicode = veltranquist_identifiers::unicode;

// Folds the desktop and command-line variants of a host into one client kind.
ClientKind from_host_kind(HostKind host) {
  switch (host) {
    case HostKind::ClaudeCode: return ClientKind::ClaudeCode;
    case HostKind::ClaudeDesktop: return ClientKind::ClaudeDesktop;
    case HostKind::Codex:
    case HostKind::CodexCli: return ClientKind::Codex;
    case HostKind::OpenCode:
    case HostKind::OpenCodeCli: return ClientKind::OpenCode;
    case HostKind::Hermes: return ClientKind::Hermes;
  }
  return ClientKind::Other;
}

// Compares exactly, so name must already be in lower case, as ua_product delivers it.
std::optional<ClientKind> from_ua_product(std::string_view name) {
  if (name == "claude-cli" || name == "claude-code") return ClientKind::ClaudeCode;
  if (name == "claude-desktop") return ClientKind::ClaudeDesktop;
  if (name == "codex_cli_rs") return ClientKind::Codex;
  if (name == "opencode") return ClientKind::OpenCode;
  if (name == "hermes-agent") return ClientKind::Hermes;
  return std::nullopt;
}

ClientKind client_kind(NativeMarker marker) {
  switch (marker) {
    case NativeMarker::DesktopEntrypoint: return ClientKind::ClaudeDesktop;
    case NativeMarker::CliEntrypoint:
    case NativeMarker::LegacyUserId:
    case NativeMarker::JsonUserId: return ClientKind::ClaudeCode;
    case NativeMarker::CodexTurnMetadata: return ClientKind::Codex;
  }
  return ClientKind::Other;
}

namespace {

// Leaves out the vertical tab, which std::isspace would accept, and does not depend on the locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view ends before the literal's closing NUL, so a NUL byte is not found and counts as no
  // token character.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Moves i only after a whole white-space code point has been decoded, so the cut never falls
// inside a multi-byte character.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!unicode::is_white_space(unicode::decode(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::optional<vj::Value> string_member(const vj::Value& object, std::string_view key) {
  auto v = object.member(key);
  if (v && v->is_string()) return v;
  return std::nullopt;
}

// Reads the system prompt, given as a string or as an array whose first element has a string
// "text". From "x-anthropic-billing-header: a=1; cc_entrypoint=cli" it cuts the prefix, passes
// over "a=1" and returns CliEntrypoint.
std::optional<NativeMarker> billing_entrypoint(const vj::Value& root) {
  auto system = root.member("system");
  if (!system) return std::nullopt;
  std::string_view text;
  if (system->is_string()) {
    text = system->str();
  } else if (system->is_array() && system->count() > 0) {
    // An array's first element is the node right after the array itself. The count check above is
    // needed, since after an empty array that index would belong to something else.
    vj::Value first(&system->document(), system->index() + 1);
    auto t = string_member(first, "text");
    if (!t) return std::nullopt;
    text = t->str();
  } else {
    return std::nullopt;
  }
  constexpr std::string_view kBilling = "x-anthropic-billing-header:";
  text = trim_start(text);
  if (!text.starts_with(kBilling)) return std::nullopt;
  text.remove_prefix(kBilling.size());
  constexpr std::string_view kEntrypoint = "cc_entrypoint=";
  while (true) {
    auto cut = text.find(';');
    auto piece = unicode::trim(text.substr(0, cut));
    if (piece.starts_with(kEntrypoint)) {
      piece.remove_prefix(kEntrypoint.size());
      if (piece == "cli") return NativeMarker::CliEntrypoint;
      if (piece == "local-agent" || piece.starts_with("claude-desktop")) return NativeMarker::DesktopEntrypoint;
      // The first cc_entrypoint decides. An unknown value ends this search, and native_marker then
      // goes on to the user id.
      return std::nullopt;
    }
    if (cut == std::string_view::npos) return std::nullopt;
    text.remove_prefix(cut + 1);
  }
}

bool is_uuid(std::string_view s) { return veltranquist_identifiers::Uuid::parse(s).has_value(); }

// Accepts two forms of metadata.user_id: a JSON object written as a string, or six pieces joined
// by "_".
std::optional<NativeMarker> user_id_marker(const vj::Value& root) {
  auto metadata = root.member("metadata");
  if (!metadata) return std::nullopt;
  auto user_id = string_member(*metadata, "user_id");
  if (!user_id) return std::nullopt;
  auto text = unicode::trim(user_id->str());
  if (text.starts_with('{')) {
    // The string holds JSON of its own and needs a second parse. doc must outlive inner, which
    // points into it.
    auto doc = vj::Document::parse(text);
    if (!doc) return std::nullopt;
    vj::Value inner(&*doc, 0);
    if (string_member(inner, "device_id") && string_member(inner, "session_id")) return NativeMarker::JsonUserId;
    return std::nullopt;
  }
  std::vector<std::string_view> pieces;
  while (true) {
    auto cut = text.find('_');
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  // "user_ab12_account_<uuid>_session_<uuid>" splits into exactly six pieces, as the UUIDs are
  // written with hyphens. A "_" within the second piece would make seven and fail.
  if (pieces.size() == 6 && pieces[0] == "user" && !pieces[1].empty() && pieces[2] == "account" && is_uuid(pieces[3]) &&
      pieces[4] == "session" && is_uuid(pieces[5]))
    return NativeMarker::LegacyUserId;
  return std::nullopt;
}

}  // namespace

namespace classify {

// Looks at the first word only: "Claude-CLI/1.2 (x)" gives name "claude-cli" and version "1.2".
// One character outside the token set rejects the whole product.
std::optional<UaProduct> ua_product(std::optional<std::string_view> user_agent) {
  if (!user_agent) return std::nullopt;
  std::string_view s = *user_agent;
  std::size_t start = 0;
  while (start < s.size() && is_ascii_space(s[start])) ++start;
  if (start == s.size()) return std::nullopt;
  std::size_t end = start;
  while (end < s.size() && !is_ascii_space(s[end])) ++end;
  std::string_view word = s.substr(start, end - start);

  auto slash = word.find('/');
  std::string_view name = word.substr(0, slash);
  if (name.empty()) return std::nullopt;
  UaProduct out;
  out.name.reserve(name.size());
  for (char c : name) {
    if (!is_token_char(c)) return std::nullopt;
    out.name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // Cuts at the first slash, so "a/1/2" has version "1/2", while "a" and "a/" leave the version
  // unset.
  if (slash != std::string_view::npos && slash + 1 < word.size()) out.version = std::string(word.substr(slash + 1));
  return out;
}

// Text that is empty or does not parse as JSON counts as having no marker, so request can still
// try the User-Agent.
std::optional<NativeMarker> native_marker(std::string_view body) {
  if (body.empty()) return std::nullopt;
  auto doc = vj::Document::parse(body);
  if (!doc) return std::nullopt;
  return native_marker(*doc);
}

std::optional<NativeMarker> native_marker(const vj::Document& doc) {
  vj::Value root(&doc, 0);
  // The presence of the key is enough; its value is not looked at. This test comes first, so it
  // wins over any billing line or user id in the same body.
  if (auto meta = root.member("client_metadata"); meta && meta->member("x-codex-turn-metadata"))
    return NativeMarker::CodexTurnMetadata;
  if (auto m = billing_entrypoint(root)) return m;
  return user_id_marker(root);
}

std::optional<ClientKind> request(std::optional<HostKind> host, std::string_view body,
                                  std::optional<std::string_view> user_agent) {
  // A known host settles the matter before the body is parsed, which spares that work.
  if (host) return from_host_kind(*host);
  if (auto marker = native_marker(body)) return client_kind(*marker);
  // A well-formed product with an unlisted name also ends in no value, not in ClientKind::Other.
  if (auto product = ua_product(user_agent)) return from_ua_product(product->name);
  return std::nullopt;
}

}  // namespace classify

}  // namespace veltranquist_models::origin
