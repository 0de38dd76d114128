#pragma once

#include <boost/json/fwd.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace veltranquist_models::yaml {

class Value;
struct MappingEntry;

using Sequence = std::vector<Value>;

// An ordered mapping: entries stay in the order they were added, and nothing
// here merges or refuses repeated keys (the readers that build mappings do).
class Mapping {
 public:
  Mapping();
  Mapping(const Mapping&);
  Mapping(Mapping&&) noexcept;
  Mapping& operator=(const Mapping&);
  Mapping& operator=(Mapping&&) noexcept;
  ~Mapping();

  void push_back(Value key, Value value);

  // The value of the first entry whose key is the string `key`; null when none.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the value of an existing string key where it stands, else appends.
  Value& set(std::string_view key, Value value);
  // Removes the first entry with the string key; the others keep their order.
  bool erase(std::string_view key);

  bool empty() const noexcept;
  std::size_t size() const noexcept;
  const std::vector<MappingEntry>& entries() const noexcept { return entries_; }
  std::vector<MappingEntry>::const_iterator begin() const noexcept;
  std::vector<MappingEntry>::const_iterator end() const noexcept;

  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  std::vector<MappingEntry> entries_;
};

// One YAML node: null, boolean, integer, floating-point number, string, sequence
// or mapping.
class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Sequence, Mapping>;

  Value() noexcept : v_(nullptr) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  Value(bool b) noexcept : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<std::int64_t>(n);
    } else {
      v_ = static_cast<std::uint64_t>(n);
    }
  }
  Value(double d) noexcept : v_(d) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Sequence s) noexcept : v_(std::move(s)) {}
  Value(Mapping m) noexcept : v_(std::move(m)) {}

  const Storage& storage() const noexcept { return v_; }

  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_string() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool is_sequence() const noexcept { return std::holds_alternative<Sequence>(v_); }
  bool is_mapping() const noexcept { return std::holds_alternative<Mapping>(v_); }

  // The text of a string node, else null.
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  const Sequence* as_sequence() const noexcept { return std::get_if<Sequence>(&v_); }
  const Mapping* as_mapping() const noexcept { return std::get_if<Mapping>(&v_); }
  Sequence* as_sequence() noexcept { return std::get_if<Sequence>(&v_); }
  Mapping* as_mapping() noexcept { return std::get_if<Mapping>(&v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

struct MappingEntry {
  Value key;
  Value value;
  friend bool operator==(const MappingEntry&, const MappingEntry&) = default;
};

inline Mapping::Mapping() = default;
inline Mapping::Mapping(const Mapping&) = default;
inline Mapping::Mapping(Mapping&&) noexcept = default;
inline Mapping& Mapping::operator=(const Mapping&) = default;
inline Mapping& Mapping::operator=(Mapping&&) noexcept = default;
inline Mapping::~Mapping() = default;
inline void Mapping::push_back(Value key, Value value) {
  entries_.push_back(MappingEntry{std::move(key), std::move(value)});
}
inline bool Mapping::empty() const noexcept { return entries_.empty(); }
inline std::size_t Mapping::size() const noexcept { return entries_.size(); }
inline std::vector<MappingEntry>::const_iterator Mapping::begin() const noexcept { return entries_.begin(); }
inline std::vector<MappingEntry>::const_iterator Mapping::end() const noexcept { return entries_.end(); }
inline bool operator==(const Mapping& a, const Mapping& b) { return a.entries_ == b.entries_; }
inline const Value* Mapping::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (const auto* s = e.key.as_string(); s && *s == key) return &e.value;
  }
  return nullptr;
}
inline Value* Mapping::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Mapping&>(*this).find(key));
}
inline Value& Mapping::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) return *existing = std::move(value);
  entries_.push_back(MappingEntry{Value(key), std::move(value)});
  return entries_.back().value;
}
inline bool Mapping::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (const auto* s = it->key.as_string(); s && *s == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

struct WriteError {
  std::string reason;
  std::string message() const { return reason; }
};

// Writes one node as a bare block-style document: no "---" or "..." markers, two
// spaces of indentation, no line folding, non-ASCII characters unescaped, and a
// line break after the last line. Strings that would read back as another kind
// of value are single-quoted and strings holding a line feed become literal
// blocks where the emitter allows one.
[[nodiscard]] std::expected<std::string, WriteError> write_block(const Value& node);

// Which readers a written document must read back unchanged. `Core`: YAML 1.2
// core-schema readers. `Yaml11` also quotes strings that YAML 1.1 readers such as
// PyYAML take for booleans ("yes", "off"), dates or base-60 numbers.
enum class Quoting { Core, Yaml11 };
[[nodiscard]] std::expected<std::string, WriteError> write_block(const Value& node, Quoting quoting);

// A YAML text that does not read. Line and column are 1-based.
struct ParseError {
  std::string reason;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{reason} at line {line} column {column}"
  std::string message() const;
};

// Reads a text holding at most one YAML document; an empty text is null.
// Plain scalars are typed as YAML 1.1 readers type them (null, booleans
// including yes/no/on/off, decimal, hexadecimal, octal and binary integers,
// floats); quoted scalars are strings. Aliases are expanded. A repeated key,
// a second document and a tag other than the standard ones are refused, since
// the value could not be written back with its meaning.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text);

// Whether a plain scalar with this text would read back as null, a boolean or a
// number, or looks like a number with a leading zero.
bool needs_quotes_as_string(std::string_view text);

// Shortest text that reads back as the same double ("1.0", "1e20", "1.5e-7",
// ".inf", "-.inf", ".nan").
std::string format_float(double value);

// A JSON value as YAML: objects become mappings in document order, arrays
// sequences, numbers keep their integer or floating-point kind.
Value from_json(const boost::json::value& json);

}  // namespace veltranquist_models::yaml
