#pragma once
// JSON form of semantic versions: their SemVer 2.0.0 text.
#include <veltranquist_json/codec.hpp>
#include <veltranquist_models/semver.hpp>

namespace veltranquist_models::semver {

void vq_json_read(veltranquist_json::tag<Version>, const veltranquist_json::Value& v, Version& out);
void vq_json_write(veltranquist_json::Writer& w, const Version& version);
inline std::string_view vq_json_expected(veltranquist_json::tag<Version>) { return "a semantic version"; }

}  // namespace veltranquist_models::semver
