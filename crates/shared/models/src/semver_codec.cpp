/*
 * Reads and writes a version as a JSON string: input goes through Version::parse, whose message
 * becomes the read failure, and output through to_string.
 */
#include <veltranquist_models/semver_codec.hpp>

namespace veltranquist_models::semver {

void vq_json_read(veltranquist_json::tag<Version>, const veltranquist_json::Value& v, Version& out) {
  if (!v.is_string()) v.invalid_type("a semantic version");
  auto parsed = Version::parse(v.str());
  if (!parsed) v.fail(parsed.error().message());
  out = std::move(*parsed);
}

void vq_json_write(veltranquist_json::Writer& w, const Version& version) { w.string(version.to_string()); }

}  // namespace veltranquist_models::semver
