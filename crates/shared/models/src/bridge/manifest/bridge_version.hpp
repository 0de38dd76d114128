#pragma once

#include <veltranquist_models/semver.hpp>

#include <string_view>

namespace veltranquist_models::bridge::manifest {

// Whether a bridge of version `own` may apply a manifest that asks for at least
// `minimum`. An own version that is no semantic version never qualifies.
bool bridge_version_is_supported(std::string_view own, const semver::Version& minimum);

}  // namespace veltranquist_models::bridge::manifest
