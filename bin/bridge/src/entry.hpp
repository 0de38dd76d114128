#pragma once
#include <cstdint>

#include <veltranquist_bridge/brand.hpp>

namespace veltranquist_bridge {

// The program library's one entry: the per-brand main hands over its brand and
// the process arguments; the result is the process exit status.
std::uint8_t run_with_brand(const Brand& brand, int argc, char** argv);

}  // namespace veltranquist_bridge
