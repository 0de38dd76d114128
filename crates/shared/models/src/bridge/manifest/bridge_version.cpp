/*
 * Parses the bridge's own version on each call and compares inclusively, so 1.2.0 meets a minimum
 * of 1.2.0.
 */
#include <veltranquist_models/bridge/manifest/bridge_version.hpp>

namespace veltranquist_models::bridge::manifest {

bool bridge_version_is_supported(std::string_view own, const semver::Version& minimum) {
  auto version = semver::Version::parse(own);
  return version && *version >= minimum;
}

}  // namespace veltranquist_models::bridge::manifest
