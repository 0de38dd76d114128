#pragma once
// The install error by name only: a function that returns an install result
// declares it without the error's cases (install/error.hpp has them).
#include <expected>

namespace veltranquist_bridge::install {

class InstallError;

template <class T = void>
using InstallResult = std::expected<T, InstallError>;

}  // namespace veltranquist_bridge::install
