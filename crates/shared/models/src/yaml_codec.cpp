#include <veltranquist_models/yaml_codec.hpp>

#include <string>
#include <string_view>
#include <unordered_set>

namespace veltranquist_models::yaml {

namespace {

namespace vj = veltranquist_json;

Value read_node(const vj::Value& v);

Mapping read_mapping(const vj::Value& v) {
  Mapping out;
  std::unordered_set<std::string_view> keys;
  v.for_each_member([&](const vj::Value& k, const vj::Value& val) {
    auto key = k.str();
    if (!keys.insert(key).second) {
      std::string quoted;
      vj::append_escaped(quoted, key);
      k.fail("duplicate entry with key " + quoted);
    }
    out.push_back(Value(std::string(key)), read_node(val));
  });
  return out;
}

Value read_node(const vj::Value& v) {
  switch (v.kind()) {
    case vj::Kind::Null: return Value(nullptr);
    case vj::Kind::Bool: return Value(v.boolean());
    case vj::Kind::Int64: return Value(v.i64());
    case vj::Kind::Uint64: return Value(v.u64());
    case vj::Kind::Double: return Value(v.f64());
    case vj::Kind::String: return Value(std::string(v.str()));
    case vj::Kind::Array: {
      Sequence items;
      items.reserve(v.count());
      v.for_each_element([&](const vj::Value& e) { items.push_back(read_node(e)); });
      return Value(std::move(items));
    }
    case vj::Kind::Object: return Value(read_mapping(v));
  }
  return Value(nullptr);
}

void write_node(vj::Writer& w, const Value& node);

std::string key_text(const Value& key) {
  if (const std::string* s = key.as_string()) return *s;
  vj::Writer w(false);
  write_node(w, key);
  return w.take();
}

void write_node(vj::Writer& w, const Value& node) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>)
          w.null();
        else if constexpr (std::is_same_v<X, bool>)
          w.boolean(x);
        else if constexpr (std::is_same_v<X, std::int64_t>)
          w.int64(x);
        else if constexpr (std::is_same_v<X, std::uint64_t>)
          w.uint64(x);
        else if constexpr (std::is_same_v<X, double>)
          w.float64(x);
        else if constexpr (std::is_same_v<X, std::string>)
          w.string(x);
        else if constexpr (std::is_same_v<X, Sequence>) {
          w.begin_array();
          for (const Value& item : x) write_node(w, item);
          w.end_array();
        } else {
          vq_json_write(w, x);
        }
      },
      node.storage());
}

}  // namespace

void vq_json_read(veltranquist_json::tag<Mapping>, const veltranquist_json::Value& v, Mapping& out) {
  if (!v.is_object()) v.invalid_type("a YAML mapping");
  out = read_mapping(v);
}

void vq_json_write(veltranquist_json::Writer& w, const Mapping& m) {
  w.begin_object();
  for (const MappingEntry& entry : m) {
    w.key(key_text(entry.key));
    write_node(w, entry.value);
  }
  w.end_object();
}

}  // namespace veltranquist_models::yaml
