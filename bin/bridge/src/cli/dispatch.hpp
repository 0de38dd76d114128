#pragma once
// The command-line front: launch mode, flag check, context, dispatch.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltranquist_bridge {
class BridgeContext;
}

namespace veltranquist_bridge::cli {

// Launched from the application bundle: __CFBundleIdentifier is set.
struct Launch {
  bool from_bundle = false;
  static Launch detect();
};

// The exit status of the whole argument vector.
std::uint8_t run_launch(const std::vector<std::string>& args, Launch launch);

// The dispatcher proper, once the context exists.
std::uint8_t dispatch(const std::vector<std::string>& args, const std::shared_ptr<BridgeContext>& ctx, Launch launch);

}  // namespace veltranquist_bridge::cli
