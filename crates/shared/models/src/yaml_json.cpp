/*
 * Turns a parsed JSON value into the YAML value type by walking it depth first, with strings and
 * keys copied by explicit length. Signed and unsigned integers stay apart, and array items and
 * object entries are added in the order the JSON holds them.
 */
#include <veltranquist_models/yaml.hpp>

#include <boost/json.hpp>

namespace veltranquist_models::yaml {

Value from_json(const boost::json::value& json) {
  switch (json.kind()) {
    case boost::json::kind::null: return Value(nullptr);
    case boost::json::kind::bool_: return Value(json.get_bool());
    case boost::json::kind::int64: return Value(json.get_int64());
    case boost::json::kind::uint64: return Value(json.get_uint64());
    case boost::json::kind::double_: return Value(json.get_double());
    case boost::json::kind::string: return Value(std::string(json.get_string().data(), json.get_string().size()));
    case boost::json::kind::array: {
      Sequence items;
      items.reserve(json.get_array().size());
      for (const auto& item : json.get_array()) items.push_back(from_json(item));
      return Value(std::move(items));
    }
    case boost::json::kind::object: {
      Mapping map;
      for (const auto& entry : json.get_object()) {
        map.push_back(Value(std::string(entry.key().data(), entry.key().size())), from_json(entry.value()));
      }
      return Value(std::move(map));
    }
  }
  // Reached only if kind() returns none of the cases above; it gives that path a result too.
  return Value(nullptr);
}

}  // namespace veltranquist_models::yaml
