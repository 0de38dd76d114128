#pragma once
// Raw JSON values (boost::json::value) inside records: kept as read, with member
// order; a repeated key keeps its first position and takes the last value.
#include <boost/json/value.hpp>

#include <veltranquist_json/codec.hpp>

namespace veltranquist_json {

boost::json::value to_boost(const Value& v);
void write_boost(Writer& w, const boost::json::value& v);

// Parses text into a raw value with the same rules as every other read.
[[nodiscard]] std::expected<boost::json::value, Error> parse_raw(std::string_view text);

// The record layer's text forms for raw values.
std::string raw_to_string(const boost::json::value& v);
std::string raw_to_string_pretty(const boost::json::value& v);

// Reads a record from a raw value (no positions in messages).
template <class T>
[[nodiscard]] std::expected<T, Error> from_raw(const boost::json::value& v) {
  auto text = raw_to_string(v);
  auto r = from_str<T>(text);
  if (!r) {
    Error e = r.error();
    e.line = 0;
    e.column = 0;
    return std::unexpected(e);
  }
  return r;
}

// A record written out as a raw value.
template <class T>
boost::json::value to_raw(const T& value) {
  return *parse_raw(to_string(value));
}

template <>
struct Codec<boost::json::value> {
  static void read(const Value& v, boost::json::value& out) { out = to_boost(v); }
  static void write(Writer& w, const boost::json::value& v) { write_boost(w, v); }
  static std::string expected() { return "any valid JSON value"; }
};

template <>
struct Codec<boost::json::object> {
  static void read(const Value& v, boost::json::object& out) {
    if (!v.is_object()) v.invalid_type("a map");
    out = std::move(to_boost(v).as_object());
  }
  static void write(Writer& w, const boost::json::object& o) { write_boost(w, boost::json::value(o)); }
  static std::string expected() { return "a map"; }
};

template <>
struct Codec<boost::json::array> {
  static void read(const Value& v, boost::json::array& out) {
    if (!v.is_array()) v.invalid_type("a sequence");
    out = std::move(to_boost(v).as_array());
  }
  static void write(Writer& w, const boost::json::array& a) { write_boost(w, boost::json::value(a)); }
  static std::string expected() { return "a sequence"; }
};

namespace detail {
template <>
inline void extras_insert<boost::json::object>(boost::json::object& m, std::string_view key, const Value& v) {
  m[boost::json::string_view(key.data(), key.size())] = to_boost(v);
}
}  // namespace detail

}  // namespace veltranquist_json
