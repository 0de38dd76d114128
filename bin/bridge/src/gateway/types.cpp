/*
 * Validates, stores and serialises HTTP headers together with the token output that carries them.
 * Names are lower-cased both on storing and on lookup, which makes access independent of case.
 * Checked insertion and JSON reading validate at once, while insert_unchecked defers this; to_json
 * and to_json_pretty therefore run check_writable before they serialise.
 */
#include <veltranquist_bridge/gateway/types.hpp>

#include <veltranquist_bridge/byte_words.hpp>
#include <veltranquist_bridge/gateway/http/headers.hpp>
#include <veltranquist_identifiers/ascii.hpp>

namespace veltranquist_bridge::gateway::types {

namespace {

// Errors carry one of these fixed texts, so the rejected name or value does not appear in the
// message.
constexpr std::string_view kBadName = "invalid HTTP header name";
constexpr std::string_view kBadValue = "failed to parse header value";
constexpr std::string_view kNotText = "failed to convert header to a str";

std::string lower(std::string_view s) { return veltranquist_identifiers::ascii::to_lower(s); }

}  // namespace

std::string HeaderMapError::message() const {
  switch (kind) {
    case Kind::NonAsciiValue: return "non-ascii header value: " + detail;
    case Kind::InvalidName: return "invalid header name: " + detail;
    case Kind::InvalidValue: return "invalid header value: " + detail;
  }
  // Reached only if kind holds none of the three enumerators; the function still returns a string
  // then.
  return detail;
}

bool valid_header_name(std::string_view name) { return http::is_token(name); }

bool visible_ascii_header_value(std::string_view value) {
  namespace fb = byte_words;
  // The word test is stricter than the byte test: it flags a tab, as 0x09 is below 0x20, although
  // the byte test accepts it. A flagged word must therefore mean a closer look, not a refusal.
  return fb::all_bytes(
      value, [](std::uint64_t v) { return fb::any_below(v, 0x20) | fb::any_above(v, 0x7e); },
      [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The map changes only when both checks pass. Values are tested here by another rule than in
// check_writable, so a successful insert does not promise that the map can be written.
std::expected<void, HeaderMapError> HeaderMap::insert(std::string_view name, std::string_view value) {
  if (!valid_header_name(name)) {
    return std::unexpected(HeaderMapError{HeaderMapError::Kind::InvalidName, std::string(kBadName)});
  }
  if (!http::is_field_value(value)) {
    return std::unexpected(HeaderMapError{HeaderMapError::Kind::InvalidValue, std::string(kBadValue)});
  }
  entries_.insert_or_assign(lower(name), std::string(value));
  return {};
}

void HeaderMap::insert_unchecked(std::string_view name, std::string value) {
  entries_.insert_or_assign(lower(name), std::move(value));
}

// The pointer refers into the map: a later insert under the same name changes the text behind it,
// and it must not outlive the map.
const std::string* HeaderMap::get(std::string_view name) const {
  auto it = entries_.find(lower(name));
  return it == entries_.end() ? nullptr : &it->second;
}

// Stops at the first failure. The map is unordered, so with several bad headers the one reported
// is not fixed.
std::expected<void, HeaderMapError> HeaderMap::check_writable() const {
  for (const auto& [name, value] : entries_) {
    if (!valid_header_name(name)) {
      return std::unexpected(HeaderMapError{HeaderMapError::Kind::InvalidName, std::string(kBadName)});
    }
    if (!visible_ascii_header_value(value)) {
      return std::unexpected(HeaderMapError{HeaderMapError::Kind::NonAsciiValue, std::string(kNotText)});
    }
  }
  return {};
}

void vq_json_read(veltranquist_json::tag<HeaderMap>, const veltranquist_json::Value& v, HeaderMap& out) {
  if (!v.is_object()) v.invalid_type("a map of HTTP header names to values");
  // Members collect in a local map and reach the output only at the end, so a read that fails
  // midway leaves it as it was.
  HeaderMap map;
  v.for_each_member([&](const veltranquist_json::Value& key, const veltranquist_json::Value& value) {
    if (!value.is_string()) value.invalid_type("a string");
    auto r = map.insert(key.str(), value.str());
    if (!r) value.fail(r.error().message());
  });
  out = std::move(map);
}

void vq_json_write(veltranquist_json::Writer& w, const HeaderMap& m) {
  w.begin_object();
  // Follows the unordered map's iteration order, so equal maps may give differently ordered text.
  for (const auto& [name, value] : m.entries()) {
    w.key(name);
    w.string(value);
  }
  w.end_object();
}

std::expected<std::string, HeaderMapError> to_json(const HelperOutput& output) {
  if (auto ok = output.headers.check_writable(); !ok) return std::unexpected(ok.error());
  return veltranquist_json::to_string(output);
}

std::expected<std::string, HeaderMapError> to_json_pretty(const HelperOutput& output) {
  if (auto ok = output.headers.check_writable(); !ok) return std::unexpected(ok.error());
  return veltranquist_json::to_string_pretty(output);
}

}  // namespace veltranquist_bridge::gateway::types
