#pragma once
// The command-line front: launch mode, flag check, context, dispatch.
#include <cstdint>
#include <string>
#include <vector>

namespace veltranquist_bridge::cli {

// Launched from the application bundle: __CFBundleIdentifier is set.
struct Launch {
  bool from_bundle = false;
  static Launch detect();
};

// The exit status of the whole argument vector.
std::uint8_t run_launch(const std::vector<std::string>& args, Launch launch);

}  // namespace veltranquist_bridge::cli
