#pragma once
// XML property lists: the value tree, a reader and a writer. Only the XML form is
// handled; binary property lists are refused by the reader.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltranquist_bridge::config::store::plist {

// A <date>: whole seconds in UTC, as the XML form carries them.
struct Date {
  std::chrono::sys_seconds time;
  bool operator==(const Date&) const = default;
};

// A <data>: raw bytes (Base64 in the document).
struct Data {
  std::string bytes;
  bool operator==(const Data&) const = default;
};

class Value;
using Dict = std::map<std::string, Value>;  // keys in byte order
using Array = std::vector<Value>;

class Value {
 public:
  using Storage = std::variant<Dict, Array, std::string, std::int64_t, double, bool, Date, Data>;

  Value() : v_(Dict{}) {}
  explicit Value(Dict d) : v_(std::move(d)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(const char* s) : v_(std::string(s)) {}
  static Value integer(std::int64_t i) { return Value(Storage(std::in_place_index<3>, i)); }
  static Value real(double d) { return Value(Storage(std::in_place_index<4>, d)); }
  static Value boolean(bool b) { return Value(Storage(std::in_place_index<5>, b)); }
  explicit Value(Date d) : v_(d) {}
  explicit Value(Data d) : v_(std::move(d)) {}

  const Storage& storage() const { return v_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  explicit Value(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

// The XML declaration, the document type and the opening <plist> element, each
// on its own line.
inline constexpr std::string_view kDocumentHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

struct ParseError {
  std::size_t line = 0;
  std::string what;
  // "line {line}: {what}"
  std::string message() const;
};

// Containers nested deeper than this are refused, so hostile documents cannot
// exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Reads one XML property list: optional prolog (declaration, document type,
// comments), the <plist> element holding exactly one value, nothing after it.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text);

// The whole document: the standard header, the value, the footer. Nested values
// are indented by two spaces per level.
std::string write(const Value& root);

// "&" "<" ">" and '"' as entities; the apostrophe stays as it is (the page's
// HTML escape, `html::escape_html`).
std::string escape(std::string_view text);

}  // namespace veltranquist_bridge::config::store::plist
