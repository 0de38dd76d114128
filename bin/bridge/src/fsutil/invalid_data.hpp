#pragma once
// An I/O error of kind "invalid data": bytes that do not hold what they should.
#include <string>

#include <veltranquist_bridge/fsutil.hpp>

namespace veltranquist_bridge::fsutil {

IoError invalid_data(std::string text);

}  // namespace veltranquist_bridge::fsutil
