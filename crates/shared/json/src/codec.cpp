/*
 * Words the type and value errors of a read, looks up a tag string in an object and turns a thrown
 * Failure into an Error. The helpers on Value throw through fail, so a read stops at its first
 * problem; the catch in from_document then calls to_error, which resolves the stored offset to a
 * line and column.
 */
#include <veltranquist_json/codec.hpp>

#include <optional>

namespace veltranquist_json {

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Int64: return "integer `" + std::to_string(i64()) + "`";
    case Kind::Uint64: return "integer `" + std::to_string(u64()) + "`";
    case Kind::Double: return "floating point `" + format_double(f64()) + "`";
    case Kind::String: {
      std::string out = "string ";
      append_escaped(out, str());
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

void Value::invalid_type(std::string_view expected) const {
  fail("invalid type: " + describe() + ", expected " + std::string(expected));
}

void Value::invalid_value(std::string_view expected) const {
  fail("invalid value: " + describe() + ", expected " + std::string(expected));
}

std::string one_of(const std::string_view* names, std::size_t count) {
  auto q = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (count == 0) return "nothing";
  if (count == 1) return q(names[0]);
  if (count == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += q(names[i]);
  }
  return out;
}

namespace detail {
Error to_error(const Document& doc, const Failure& f) {
  Error e;
  e.text = f.text;
  // A document built by hand, with neither text nor position table, has nothing to resolve the
  // offset against, so line and column keep their defaults.
  if (!doc.text().empty() || doc.has_external_positions()) {
    doc.position(f.offset, e.line, e.column);
  }
  return e;
}
}  // namespace detail

Value tag_member(const Value& v, std::string_view key, std::string_view expected) {
  if (!v.is_object()) v.invalid_type(std::string(expected));
  std::optional<Value> found;
  v.for_each_member([&](const Value& k, const Value& val) {
    if (k.str() != key) return;
    // A second match fails at the repeated key, unlike Value::member, where the last one wins.
    if (found) k.fail("duplicate field `" + std::string(key) + "`");
    found = val;
  });
  // An absent key has no node of its own, so the error points just past the object's closing
  // bracket.
  if (!found) v.fail_at(v.end_offset(), "missing field `" + std::string(key) + "`");
  if (!found->is_string()) found->invalid_type("a string");
  return *found;
}

}  // namespace veltranquist_json
