#pragma once
// JSON form of YAML mappings, for records that carry a YAML mapping delivered as a
// JSON object (a skill's front matter). Kept apart from yaml.hpp so that YAML users
// need not see the JSON record layer.
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/yaml.hpp>

namespace veltranquist_models::yaml {

// A JSON object read as a mapping in document order; values take the matching YAML
// kind, nested as deep as the document. A key repeated in any object fails the read,
// because a mapping with two equal keys has no single meaning.
void vq_json_read(veltranquist_json::tag<Mapping>, const veltranquist_json::Value& v, Mapping& out);
// Writes string keys as they are and any other key as its compact JSON text.
void vq_json_write(veltranquist_json::Writer& w, const Mapping& m);
inline std::string_view vq_json_expected(veltranquist_json::tag<Mapping>) { return "a YAML mapping"; }

}  // namespace veltranquist_models::yaml
