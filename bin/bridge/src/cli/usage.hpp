#pragma once
#include <string>

namespace veltranquist_bridge::cli {

// The usage text, built from the brand on demand.
std::string usage_text();

}  // namespace veltranquist_bridge::cli
