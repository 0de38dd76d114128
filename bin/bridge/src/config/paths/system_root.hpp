#pragma once
// The root every fixed system location (the agents' machine-wide folders, the
// macOS folders kept as they are, system tools) is found under.
#include <veltranquist_bridge/system_root.hpp>

namespace veltranquist_bridge::config::paths {

// The brand's SYSTEM_ROOT variable when set and not empty, else "/".
SystemRoot system_root();

}  // namespace veltranquist_bridge::config::paths
