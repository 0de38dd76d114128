/*
 * Converts between parsed documents and C++ values, with the conversion for a type chosen at
 * compile time. Reading goes from from_str through Document::parse to from_document, which starts
 * read_value at one node; container codecs call read_value again for their children, and writing
 * mirrors this with write_value and one Writer. A mismatch throws Failure from whatever depth it
 * occurs at, and from_document turns it into an Error. The record and enum functions are only
 * declared here, and record.hpp is included last because it builds on these declarations.
 */
#pragma once
// Reading and writing values through codecs. A type gets its JSON form in one of
// these ways, looked up in this order:
//   - free functions `vq_json_read(tag<T>, const Value&, T&)` and
//     `vq_json_write(Writer&, const T&)` found by argument-dependent lookup;
//   - a record declaration (record.hpp, VQ_JSON_RECORD);
//   - an enumeration table (record.hpp, VQ_JSON_ENUM);
//   - the built-in codecs below (strings, numbers, booleans, optionals, lists, maps).
#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <veltranquist_json/document.hpp>
#include <veltranquist_json/error.hpp>
#include <veltranquist_json/ordered_map.hpp>
#include <veltranquist_json/writer.hpp>

namespace veltranquist_json {

// An empty type that carries T into overload resolution without needing a T object. As T is a
// template argument, argument-dependent lookup also searches the namespace of T.
template <class T>
struct tag {};

// Thrown inside a read and turned into an Error by the entry points; never
// escapes them.
struct Failure {
  std::string text;
  // An unresolved offset; to_error turns it into a line and column only once a read has failed, so
  // successful reads never pay for counting lines.
  std::uint32_t offset;
};

// A view of one node of a Document.
class Value {
 public:
  // Holds just a pointer and an index, so copies are cheap, but the document must outlive the
  // Value and stay at the same address. The index is not checked.
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  Kind kind() const { return n().kind(); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  // Only for String nodes. The view points into the document's text or its arena, so copy the
  // bytes if they must outlive either.
  std::string_view str() const { return doc_->string_at(n()); }
  // The number and boolean accessors read a union without converting, so check kind() first: an
  // Int64 node must be read with i64(), not with f64().
  std::int64_t i64() const { return n().i; }
  std::uint64_t u64() const { return n().u; }
  double f64() const { return n().d; }
  bool boolean() const { return n().b; }
  // Only for arrays and objects. An object counts members, not nodes: {"a":1,"b":2} gives 2
  // although four nodes lie below it.
  std::uint32_t count() const { return n().span.a; }
  // Index of the node after this value's whole subtree. In [[1,2],3] the inner array is node 1 and
  // its numbers are nodes 2 and 3, so its next() is 4, the node of the number 3.
  std::uint32_t next() const {
    auto k = kind();
    return (k == Kind::Array || k == Kind::Object) ? n().span.b : index_ + 1;
  }
  std::uint32_t index() const { return index_; }
  std::uint32_t begin_offset() const { return n().begin; }
  std::uint32_t end_offset() const { return n().end(); }
  const Document& document() const { return *doc_; }

  // f(Value element)
  template <class F>
  void for_each_element(F&& f) const {
    // The value must be an array, since span shares its storage with the scalar payloads. An empty
    // array has stop equal to index_ + 1, so the loop does not run.
    std::uint32_t i = index_ + 1, stop = n().span.b;
    while (i < stop) {
      Value e(doc_, i);
      i = e.next();
      f(e);
    }
  }
  // f(Value key, Value value)
  template <class F>
  void for_each_member(F&& f) const {
    // A member is a key node directly followed by its value. The key is a single String node, so
    // the value starts at i + 1 and the next key at v.next().
    std::uint32_t i = index_ + 1, stop = n().span.b;
    while (i < stop) {
      Value k(doc_, i);
      Value v(doc_, i + 1);
      i = v.next();
      f(k, v);
    }
  }

  // The value of the last member named `key` (a later duplicate wins, as when
  // a record is read); none when this is no object or has no such member.
  std::optional<Value> member(std::string_view key) const {
    if (!is_object()) return std::nullopt;
    // Visits every direct member even after a match, which is what lets the last duplicate win;
    // the cost grows with the number of members.
    std::optional<Value> found;
    for_each_member([&](const Value& k, const Value& v) {
      if (k.str() == key) found = v;
    });
    return found;
  }

  // Where a problem with this value is reported: just inside an opening bracket,
  // or after a scalar.
  std::uint32_t error_offset() const {
    // For [5] the array reports offset 1, just past the bracket, and the number inside reports 2,
    // its own end.
    auto k = kind();
    return (k == Kind::Array || k == Kind::Object) ? n().begin + 1 : n().end();
  }
  [[noreturn]] void fail(std::string text) const { throw Failure{std::move(text), error_offset()}; }
  [[noreturn]] void fail_at(std::uint32_t offset, std::string text) const { throw Failure{std::move(text), offset}; }
  // "invalid type: {what this is}, expected {expected}"
  [[noreturn]] void invalid_type(std::string_view expected) const;
  [[noreturn]] void invalid_value(std::string_view expected) const;
  // How the value is named in messages: string "x", integer `5`, map, ...
  std::string describe() const;

 private:
  const Node& n() const { return doc_->node(index_); }
  const Document* doc_;
  std::uint32_t index_;
};

// Left undefined, so using a type that has no codec, record or enum declaration stops the
// compilation.
template <class T>
struct Codec;  // built-in codecs are specialisations

// Both functions must be found. A type that has only one of them does not count as custom and
// falls through to the later choices.
template <class T>
concept HasCustomCodec = requires(const Value& v, T& t, Writer& w) {
  vq_json_read(tag<T>{}, v, t);
  vq_json_write(w, static_cast<const T&>(t));
};
template <class T>
concept HasRecord = requires {
  vq_json_record(tag<T>{});
};
template <class T>
concept HasEnum = requires {
  vq_json_enum(tag<T>{});
};

// Declared ahead of the codecs because those for optionals, lists and maps recurse through these
// functions for their contents.
template <class T>
void read_value(const Value& v, T& out);
template <class T>
void write_value(Writer& w, const T& value);

// Name of T in "expected ..." messages.
template <class T>
std::string expected_name();

// ---- built-in codecs ----

template <>
struct Codec<std::string> {
  static void read(const Value& v, std::string& out) {
    if (!v.is_string()) v.invalid_type("a string");
    // Copies the bytes, so the result does not depend on the document's lifetime.
    out.assign(v.str());
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
  static std::string expected() { return "a string"; }
};

template <>
struct Codec<bool> {
  static void read(const Value& v, bool& out) {
    if (v.kind() != Kind::Bool) v.invalid_type("a boolean");
    out = v.boolean();
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
  static std::string expected() { return "a boolean"; }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_signed_v<T>)
    return "i64";
  else
    return "u64";
}

// Reads integer nodes only; a number held as a Double node is an invalid type, even when its value
// is whole. An integer outside the range of T is an invalid value instead, so 300 read as uint8_t
// gives "invalid value: integer `300`, expected u8".
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static void read(const Value& v, T& out) {
    auto name = integer_name<T>();
    if (v.kind() == Kind::Int64) {
      std::int64_t x = v.i64();
      if constexpr (std::is_signed_v<T>) {
        if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) v.invalid_value(name);
      } else {
        // The sign is tested before the cast because -1 becomes 18446744073709551615 as unsigned,
        // which would pass the upper bound of a 64-bit T.
        if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) v.invalid_value(name);
      }
      out = static_cast<T>(x);
    } else if (v.kind() == Kind::Uint64) {
      std::uint64_t x = v.u64();
      // The limit is cast to unsigned so that both sides compare without a sign change; for
      // int64_t anything above 9223372036854775807 is refused.
      if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) v.invalid_value(name);
      out = static_cast<T>(x);
    } else {
      v.invalid_type(name);
    }
  }
  static void write(Writer& w, T x) {
    if constexpr (std::is_signed_v<T>)
      w.int64(x);
    else
      w.uint64(x);
  }
  static std::string expected() { return std::string(integer_name<T>()); }
};

template <class T>
requires std::is_floating_point_v<T>
struct Codec<T> {
  // Integer nodes are accepted too, so 3 reads as 3.0. Integers beyond the precision of T are
  // rounded: 9007199254740993 becomes 9007199254740992 in a double.
  static void read(const Value& v, T& out) {
    switch (v.kind()) {
      case Kind::Double: out = static_cast<T>(v.f64()); break;
      case Kind::Int64: out = static_cast<T>(v.i64()); break;
      case Kind::Uint64: out = static_cast<T>(v.u64()); break;
      default: v.invalid_type(std::is_same_v<T, float> ? "f32" : "f64");
    }
  }
  static void write(Writer& w, T x) { w.float64(static_cast<double>(x)); }
  static std::string expected() { return std::is_same_v<T, float> ? "f32" : "f64"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    // Reads into a separate object, so a failure inside leaves out as it was. T must be default
    // constructible.
    T inner{};
    read_value(v, inner);
    out = std::move(inner);
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o)
      write_value(w, *o);
    else
      w.null();
  }
  // Names only the inner type, so messages built from it do not mention that null is accepted as
  // well.
  static std::string expected() { return expected_name<T>(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) v.invalid_type("a sequence");
    out.clear();
    out.reserve(v.count());
    v.for_each_element([&](const Value& e) {
      // The element is created first and then filled in place, which saves a move but leaves a
      // partly filled vector if an element fails. from_document drops its result in that case.
      out.emplace_back();
      read_value(e, out.back());
    });
  }
  static void write(Writer& w, const std::vector<T>& xs) {
    w.begin_array();
    for (const auto& x : xs) write_value(w, x);
    w.end_array();
  }
  static std::string expected() { return "a sequence"; }
};

// ---- map keys ----

template <class K>
K read_key(const Value& key_node) {
  // JSON keys are strings, so each kind of key type needs its own way back from text; key_text is
  // the counterpart for writing.
  if constexpr (std::is_same_v<K, std::string>) {
    return std::string(key_node.str());
  } else if constexpr (std::is_integral_v<K>) {
    K k{};
    auto s = key_node.str();
    auto r = std::from_chars(s.data(), s.data() + s.size(), k);
    // The whole key must be used up: "12x" stops early, an empty key has no digits and "300"
    // overflows a uint8_t. All three are reported as an invalid type at the key.
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) key_node.invalid_type(integer_name<K>());
    return k;
  } else {
    K k{};
    read_value(key_node, k);  // a key node is a string node
    return k;
  }
}

template <class K>
std::string key_text(const K& k);

// Shared by the map types below; M needs clear, insert_or_assign and iteration over key and value
// pairs.
template <class M>
struct MapCodec {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  // A later duplicate key replaces the earlier value.
  static void read(const Value& v, M& out) {
    if (!v.is_object()) v.invalid_type("a map");
    out.clear();
    v.for_each_member([&](const Value& k, const Value& val) {
      V item{};
      // The key is converted before the value is read, so if both are bad the error names the key.
      // Keys are compared after conversion: "7" and "007" are the same integer key, and the later
      // one replaces the earlier.
      K key = read_key<K>(k);
      read_value(val, item);
      out.insert_or_assign(std::move(key), std::move(item));
    });
  }
  static void write(Writer& w, const M& m) {
    w.begin_object();
    // Members are written in the iteration order of the map, which for std::map is the order of
    // its comparator.
    for (const auto& [k, v] : m) {
      w.key(key_text(k));
      write_value(w, v);
    }
    w.end_object();
  }
  static std::string expected() { return "a map"; }
};

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> : MapCodec<std::map<K, V, C, A>> {};
template <class K, class V>
struct Codec<OrderedMap<K, V>> : MapCodec<OrderedMap<K, V>> {};

// ---- dispatch ----

template <class T>
void read_record(const Value& v, T& out);
template <class T>
void write_record(Writer& w, const T& value);
template <class T>
void read_enum(const Value& v, T& out);
template <class T>
void write_enum(Writer& w, const T& value);
template <class T>
std::string_view enum_text(const T& value);
template <class T>
std::string record_expected();
template <class T>
std::string enum_expected();

// The first matching form wins, so custom functions override a record or enum declaration for the
// same type. Those declarations must be visible before the first use with T, because the answer of
// a concept may not change later in the program.
template <class T>
void read_value(const Value& v, T& out) {
  if constexpr (HasCustomCodec<T>)
    vq_json_read(tag<T>{}, v, out);
  else if constexpr (HasRecord<T>)
    read_record(v, out);
  else if constexpr (HasEnum<T>)
    read_enum(v, out);
  else
    Codec<T>::read(v, out);
}

// Tests the forms in the same order as read_value; keep both in step, or a type would be written
// in one form and read in another.
template <class T>
void write_value(Writer& w, const T& value) {
  if constexpr (HasCustomCodec<T>)
    vq_json_write(w, value);
  else if constexpr (HasRecord<T>)
    write_record(w, value);
  else if constexpr (HasEnum<T>)
    write_enum(w, value);
  else
    Codec<T>::write(w, value);
}

template <class T>
std::string expected_name() {
  if constexpr (HasCustomCodec<T>) {
    // A custom codec may supply vq_json_expected to name itself in messages; without it the name
    // falls back to "a string".
    if constexpr (requires { vq_json_expected(tag<T>{}); })
      return std::string(vq_json_expected(tag<T>{}));
    else
      return "a string";
  } else if constexpr (HasRecord<T>) {
    return record_expected<T>();
  } else if constexpr (HasEnum<T>) {
    return enum_expected<T>();
  } else {
    return Codec<T>::expected();
  }
}

// Turns a key into member text. A type that is neither a string, an integer nor a declared enum
// must have an as_str() member, or the call does not compile.
template <class K>
std::string key_text(const K& k) {
  if constexpr (std::is_same_v<K, std::string>)
    return k;
  else if constexpr (std::is_integral_v<K>)
    return std::to_string(k);
  else if constexpr (HasEnum<K>)
    return std::string(enum_text(k));
  else
    return std::string(k.as_str());
}

// ---- entry points ----

namespace detail {
Error to_error(const Document& doc, const Failure& f);
}

// Reads the node at `index` of an already parsed document.
template <class T>
[[nodiscard]] std::expected<T, Error> from_document(const Document& doc, std::uint32_t index = 0) {
  // T must be default constructible, and the index must name an existing node, so an empty
  // document cannot be read.
  T out{};
  try {
    // Only Failure is caught below; other exceptions, such as a failed allocation, pass through to
    // the caller.
    read_value(Value(&doc, index), out);
  } catch (const Failure& f) {
    return std::unexpected(detail::to_error(doc, f));
  }
  return out;
}

// Reads exactly one JSON value (only white space may follow it).
template <class T>
[[nodiscard]] std::expected<T, Error> from_str(std::string_view text) {
  // The document lives only until this function returns, so T must own its data rather than keep a
  // Value or a view of decoded strings.
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return from_document<T>(*doc);
}

// Compact text.
template <class T>
std::string to_string(const T& value) {
  Writer w(false);
  write_value(w, value);
  return w.take();
}

// Two-space indented text.
template <class T>
std::string to_string_pretty(const T& value) {
  Writer w(true);
  write_value(w, value);
  return w.take();
}

}  // namespace veltranquist_json

#include <veltranquist_json/record.hpp>
