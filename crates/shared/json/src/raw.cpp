/*
 * Carries JSON between parsed nodes, the boost tree and text. Both converters switch on the kind
 * and call themselves for the children, so stack use grows with nesting. Parsing goes through
 * from_str, whose codec for raw values calls to_boost; printing goes through Writer, so numbers
 * and strings look the same as in records.
 */
#include <veltranquist_json/raw.hpp>

namespace veltranquist_json {

boost::json::value to_boost(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.boolean();
    // The three number kinds stay apart, so 1 and 1.0 print differently and 18446744073709551615
    // is not rounded through a double.
    case Kind::Int64: return v.i64();
    case Kind::Uint64: return v.u64();
    case Kind::Double: return v.f64();
    // The boost string holds its own copy of the characters.
    case Kind::String: return boost::json::string(v.str());
    case Kind::Array: {
      boost::json::array a;
      a.reserve(v.count());
      v.for_each_element([&](const Value& e) { a.push_back(to_boost(e)); });
      return a;
    }
    case Kind::Object: {
      boost::json::object o;
      o.reserve(v.count());
      v.for_each_member([&](const Value& k, const Value& val) {
        auto ks = k.str();
        // Assignment, not insert: insert would keep the first value of a repeated key, while this
        // replaces it in place.
        o[boost::json::string_view(ks.data(), ks.size())] = to_boost(val);
      });
      return o;
    }
  }
  return nullptr;
}

void write_boost(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: w.null(); break;
    case boost::json::kind::bool_: w.boolean(v.get_bool()); break;
    case boost::json::kind::int64: w.int64(v.get_int64()); break;
    case boost::json::kind::uint64: w.uint64(v.get_uint64()); break;
    case boost::json::kind::double_: w.float64(v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      w.string(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      w.begin_array();
      for (const auto& e : v.get_array()) write_boost(w, e);
      w.end_array();
      break;
    case boost::json::kind::object:
      w.begin_object();
      for (const auto& kv : v.get_object()) {
        w.key(std::string_view(kv.key().data(), kv.key().size()));
        write_boost(w, kv.value());
      }
      w.end_object();
      break;
  }
}

std::expected<boost::json::value, Error> parse_raw(std::string_view text) { return from_str<boost::json::value>(text); }

std::string raw_to_string(const boost::json::value& v) {
  Writer w(false);
  write_boost(w, v);
  return w.take();
}

std::string raw_to_string_pretty(const boost::json::value& v) {
  Writer w(true);
  write_boost(w, v);
  return w.take();
}

}  // namespace veltranquist_json
