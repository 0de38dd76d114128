#pragma once
// The newest release the gateway publishes for a platform.
#include <cstdint>
#include <optional>
#include <string>

#include <veltranquist_json/record.hpp>

namespace veltranquist_models::bridge::gateway {

struct ReleaseManifest {
  std::string version;
  std::string sha256;  // as the gateway gives it
  std::uint64_t size = 0;
  std::optional<std::string> notes_url;
};
VQ_JSON_RECORD(ReleaseManifest, req("version", &ReleaseManifest::version), req("sha256", &ReleaseManifest::sha256),
               req("size", &ReleaseManifest::size), opt("notes_url", &ReleaseManifest::notes_url))

}  // namespace veltranquist_models::bridge::gateway
